// C++: virtual calls, exceptions through several frames, containers, algorithms, strings.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

// Exercises virtual calls, exceptions thrown through nested frames, string splitting into a map
// and sorting with a custom order, printing results that are the same on each run. Shape's virtual
// destructor is what lets main own squares and circles through unique_ptr<Shape> and destroy them
// correctly. The parsing helpers report bad text by throwing, and main catches that per input and
// goes on with the next.
struct Shape {
    virtual ~Shape() = default;
    virtual double area() const = 0;
    virtual std::string name() const = 0;
};
struct Square : Shape {
    double side;
    explicit Square(double s) : side(s) {}
    double area() const override { return side * side; }
    std::string name() const override { return "square"; }
};
struct Circle : Shape {
    double radius;
    explicit Circle(double r) : radius(r) {}
    double area() const override { return 3.141592653589793 * radius * radius; }
    std::string name() const override { return "circle"; }
};

// Two sources raise the same exception type: std::stoi for "abc" and this check for "-4", so one
// handler serves both.
static int parse_positive(const std::string& text) {
    int value = std::stoi(text);
    if (value <= 0) throw std::invalid_argument("not positive: " + text);
    return value;
}

// Each level adds 1 after its call returns, so nested(5, "12") is 17, and a throw unwinds six
// frames including parse_positive's caller chain.
static int nested(int level, const std::string& text) {
    if (level == 0) return parse_positive(text);
    return nested(level - 1, text) + 1;
}

int main() {
    std::vector<std::unique_ptr<Shape>> shapes;
    for (int i = 1; i <= 6; ++i) {
        // Odd sizes become squares (1 + 9 + 25 = 35) and even ones circles (56 times pi), for a
        // total near 210.929.
        if (i % 2) shapes.push_back(std::make_unique<Square>(i));
        else shapes.push_back(std::make_unique<Circle>(i));
    }
    double total = 0;
    for (const auto& shape : shapes) {
        std::printf("%s %.4f\n", shape->name().c_str(), shape->area());
        total += shape->area();
    }
    std::printf("total %.6f\n", total);
    for (const char* text : {"12", "-4", "abc", "7"}) {
        try {
            // The arguments are evaluated before printf runs, so a throwing input prints only its
            // "caught" line.
            std::printf("nested %s -> %d\n", text, nested(5, text));
        } catch (const std::invalid_argument& error) {
            std::printf("caught: %s\n", error.what());
        }
    }
    std::map<std::string, int> counts;
    std::string sentence = "the quick brown fox jumps over the lazy dog the end";
    size_t start = 0;
    while (start < sentence.size()) {
        size_t end = sentence.find(' ', start);
        // The last word has no space after it, so the end of the string closes it; start then
        // passes size() and the loop stops.
        if (end == std::string::npos) end = sentence.size();
        ++counts[sentence.substr(start, end - start)];
        start = end + 1;
    }
    // A map iterates in key order, so the words come out sorted, with "the" counted 3 times.
    for (const auto& [word, count] : counts) std::printf("%s=%d ", word.c_str(), count);
    std::printf("\n");
    std::vector<int> numbers(1000);
    std::iota(numbers.begin(), numbers.end(), -300);
    // Ties on the key fall back to the value, giving a total order, so std::sort being unstable
    // cannot change the result. Negative numbers have negative remainders, which puts -232 and
    // -131, both with key -100, first.
    std::sort(numbers.begin(), numbers.end(), [](int a, int b) { return (a * 37 % 101) < (b * 37 % 101) || ((a * 37 % 101) == (b * 37 % 101) && a < b); });
    std::printf("first %d %d last %d sum %ld\n", numbers[0], numbers[1], numbers.back(),
                std::accumulate(numbers.begin(), numbers.end(), 0L));
    try {
        throw std::runtime_error("uncaught? no");
    } catch (const std::exception& error) {
        std::printf("final %s\n", error.what());
    }
    return 0;
}
