#pragma once

// Pieces shared by the load/store emitters (emit_memory*.cpp).

#include <cstdint>
#include <string>
#include <string_view>

#include "a64/emit.h"

namespace tw::a64 {

// How the base register takes part: the address is base + offset (offset),
// the base itself with base + offset written back after the access (post),
// or base + offset, also written back (pre).
enum class Indexing : uint8_t { offset, post, pre };

// Appends `{ uint64_t a = <address>; <access> <write-back> }`. `access` uses
// `a`; for post-indexing the base register becomes `a<increment>`, where
// increment is a C suffix such as " + UINT64_C(0x10)".
void put_address_block(Emission& e, std::string_view address, Indexing indexing, std::string_view increment,
                       const std::string& access);

// Statements moving one register of 1 << size_log2 bytes at `address`.
// General-register loads zero-extend, or sign-extend (sign) to X (wide) or
// to W; vector loads below 16 bytes clear the rest of the register.
void put_load_to_general(std::string& out, uint32_t rt, uint32_t size_log2, bool sign, bool wide,
                         std::string_view address);
void put_store_from_general(std::string& out, uint32_t rt, uint32_t size_log2, std::string_view address);
void put_load_to_vector(std::string& out, uint32_t rt, uint32_t size_log2, std::string_view address);
void put_store_from_vector(std::string& out, uint32_t rt, uint32_t size_log2, std::string_view address);

}  // namespace tw::a64
