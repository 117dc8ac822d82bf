#pragma once

#include "common/span.h"
#include "ir/ir.h"
#include "translator/decoder.h"
#include "translator/translator.h"

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace halvarn::testing_files {

// A module of translated code with every shape the lowering produces: each
// function is a run of words drawn from the decode table's rows with random
// bits outside their masks (and some words no row takes), translated like a
// module's .text; one function without blocks sits between the others. The
// seed is fixed, so every run sees the same text.
class TranslatedModule {
public:
    TranslatedModule(size_t function_count, size_t words_per_function) {
        std::mt19937 random(20261215);
        const auto rows = tw::translator::DecodeTableRows();
        for (size_t index = 0; index < function_count; ++index) {
            std::vector<uint8_t> code;
            for (size_t word_index = 0; word_index < words_per_function; ++word_index) {
                uint32_t word = static_cast<uint32_t>(random());
                if (random() % 8 != 0) {
                    const auto& row = rows[random() % rows.size()];
                    word = row.value | (word & ~row.mask);
                }
                for (int shift = 0; shift < 32; shift += 8) code.push_back(static_cast<uint8_t>(word >> shift));
            }
            tw::translator::TranslateOptions options;
            options.base_address = 0x7100000000ull + 0x100000ull * index;
            auto translated = tw::translator::Translate(tw::common::span(code.data(), code.size()), options);
            if (!translated) continue;
            parts_.push_back(std::move(*translated));
            module.functions.push_back(parts_.back()->functions.front());
            if (index == function_count / 2) {
                module.owned_functions.push_back(std::make_unique<tw::ir::Function>());
                module.owned_functions.back()->guest_address = 0x40;
                module.functions.push_back(module.owned_functions.back().get());
            }
        }
    }
    TranslatedModule(const TranslatedModule&) = delete;
    TranslatedModule& operator=(const TranslatedModule&) = delete;
    ~TranslatedModule() {
        for (const auto& part : parts_) tw::translator::BuilderStore().erase(part.get());
    }

    // Functions of the translations, in order; the modules below own them.
    tw::ir::Module module;

private:
    std::vector<std::unique_ptr<tw::ir::Module>> parts_;
};

}  // namespace halvarn::testing_files
