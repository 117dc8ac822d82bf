# halvarn_add_generated_output(<target> <output_dir> [LIBRARY])
#
# Builds what halvarn-gen wrote into <output_dir> (a path relative to the
# calling CMakeLists.txt or absolute) as the executable <target>, or with
# LIBRARY as a static library without "main.c", for a program that brings its
# own main.
#
#   * Every module directory (<name>/ holding <name>.h) contributes its ".c"
#     files. They are compiled as C++: module headers use the runtime's C++
#     types.
#   * A registration unit made in the build tree includes every module header
#     and then "registration.h", so that the declarations there keep C linkage,
#     and defines
#         void halvarn_register_all_functions();
#     which calls RegisterAllFunctions() and so binds every generated function
#     to its guest address in the runtime.
#   * The NVN replay sources ("nvn_replay_*.cpp") are added, and Vulkan
#     linked, when find_package(Vulkan) succeeds; otherwise they are left out
#     with a status message.
#   * HalvarnRuntime::runtime is linked (publicly for LIBRARY).
#
# Output of `halvarn-gen --exact` (provenance.toml has mode = "exact") is C:
# its module files and main.c are compiled as C (the project must enable C),
# optimised with -O2 unless the build names a build type, and linked with the
# runtime; with LIBRARY the program calls hv_run(hv_modules, HV_MODULE_COUNT,
# argc, argv, envp) itself (hv_modules is in "registration.h"). On x86-64 it
# is compiled for the host AES, carry-less multiply, SHA and CRC32C
# instructions the build machine has (option HALVARN_HOST_INSTRUCTIONS, ON).
#
# The directory is globbed with CONFIGURE_DEPENDS: running halvarn-gen again
# into it is picked up by the next build.

option(HALVARN_HOST_INSTRUCTIONS
  "Exact-mode output uses the build machine's AES-NI, PCLMULQDQ, SHA-NI and SSE4.2 CRC32 instructions" ON)

# The compiler options that let the exact-mode helpers use host instructions
# (<halvarn/a64_host.h>): those of -maes -mpclmul -msha -msse4.2 -mssse3 whose
# feature the build machine's CPU has, all of them only if the compiler takes
# them. Probed once per build tree (cache variable HALVARN_HOST_INSTRUCTION_FLAGS).
# The program then needs those features where it runs, like -march=native
# limited to them; HALVARN_HOST_INSTRUCTIONS=OFF builds the portable helpers.
function(_halvarn_host_instruction_flags out)
  set(${out} "" PARENT_SCOPE)
  if(NOT HALVARN_HOST_INSTRUCTIONS OR CMAKE_CROSSCOMPILING OR NOT CMAKE_C_COMPILER_ID MATCHES "GNU|Clang"
     OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    return()
  endif()
  if(NOT DEFINED HALVARN_HOST_INSTRUCTION_FLAGS)
    set(probe "${CMAKE_BINARY_DIR}/CMakeFiles/halvarn_host_instructions.c")
    file(WRITE "${probe}" [=[
#include <cpuid.h>
#include <immintrin.h>
#include <stdio.h>
int main(void) {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    if (c & (1u << 9)) printf("-mssse3;");
    if (c & (1u << 20)) printf("-msse4.2;");
    if (c & (1u << 1)) printf("-mpclmul;");
    if (c & (1u << 25)) printf("-maes;");
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29))) printf("-msha;");
    return 0;
}
]=])
    try_run(run_result compile_result "${CMAKE_BINARY_DIR}/CMakeFiles/halvarn_host_instructions" "${probe}"
      COMPILE_DEFINITIONS -maes -mpclmul -msha -msse4.2 -mssse3
      RUN_OUTPUT_VARIABLE features)
    set(flags "")
    if(compile_result AND run_result EQUAL 0)
      string(REGEX REPLACE ";$" "" flags "${features}")
    endif()
    set(HALVARN_HOST_INSTRUCTION_FLAGS "${flags}" CACHE STRING
      "Host instruction options for exact-mode output (probed; empty: portable helpers)")
    message(STATUS "halvarn: host instructions for exact-mode helpers: ${flags}")
  endif()
  set(${out} "${HALVARN_HOST_INSTRUCTION_FLAGS}" PARENT_SCOPE)
endfunction()

# Exact output (halvarn-gen --exact): each module directory holds C part
# files, its segment and entry tables and the C file that links in its
# segment image (<name>/<name>.image.bin, found through the include path).
# Everything is compiled as C, optimised (-O2 when the build names no build
# type), against the exact runtime in HalvarnRuntime::runtime.
function(_halvarn_add_exact_output target directory library)
  get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  if(NOT "C" IN_LIST languages)
    message(FATAL_ERROR "halvarn_add_generated_output(${target}): ${directory} is exact-mode output, which is C; "
                        "enable C in the project (project(<name> LANGUAGES C CXX))")
  endif()
  file(GLOB entries LIST_DIRECTORIES true RELATIVE "${directory}" "${directory}/*")
  list(SORT entries)
  set(sources)
  foreach(name IN LISTS entries)
    if(IS_DIRECTORY "${directory}/${name}" AND EXISTS "${directory}/${name}/${name}.h")
      file(GLOB parts CONFIGURE_DEPENDS "${directory}/${name}/*.c")
      list(SORT parts)
      list(APPEND sources ${parts})
      # The image file is read by the assembler: a new one must rebuild its unit.
      set_source_files_properties("${directory}/${name}/${name}_image.c" PROPERTIES
        OBJECT_DEPENDS "${directory}/${name}/${name}.image.bin")
    endif()
  endforeach()
  if(NOT sources)
    message(FATAL_ERROR "halvarn_add_generated_output(${target}): ${directory} holds no module directory "
                        "(<name>/<name>.h)")
  endif()
  if(library)
    add_library(${target} STATIC ${sources})
    set(visibility PUBLIC)
  else()
    add_executable(${target} ${sources} "${directory}/main.c")
    set(visibility PRIVATE)
  endif()
  set_source_files_properties(${sources} "${directory}/main.c" PROPERTIES LANGUAGE C)
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX C_STANDARD 11 C_STANDARD_REQUIRED ON)
  target_include_directories(${target} ${visibility} "${directory}")
  # Generated files are large and machine-made: warnings are not read.
  target_compile_options(${target} PRIVATE $<$<C_COMPILER_ID:GNU,Clang,AppleClang>:-w>)
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(NOT multi_config AND NOT CMAKE_BUILD_TYPE)
    target_compile_options(${target} PRIVATE $<$<C_COMPILER_ID:GNU,Clang,AppleClang>:-O2>)
  endif()
  _halvarn_host_instruction_flags(host_flags)
  if(host_flags)
    target_compile_options(${target} PRIVATE ${host_flags})
  endif()
  target_link_libraries(${target} ${visibility} HalvarnRuntime::runtime)
endfunction()

function(halvarn_add_generated_output target output_dir)
  cmake_parse_arguments(PARSE_ARGV 2 HALVARN "LIBRARY" "" "")
  if(HALVARN_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "halvarn_add_generated_output: unexpected arguments: ${HALVARN_UNPARSED_ARGUMENTS} "
                        "(usage: halvarn_add_generated_output(<target> <output_dir> [LIBRARY]))")
  endif()
  if(NOT TARGET HalvarnRuntime::runtime)
    message(FATAL_ERROR "halvarn_add_generated_output: HalvarnRuntime::runtime is missing; "
                        "call find_package(HalvarnRuntime REQUIRED) first")
  endif()

  get_filename_component(directory "${output_dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${directory}")
    message(FATAL_ERROR "halvarn_add_generated_output(${target}): ${directory} does not exist; "
                        "run halvarn-gen with --out ${directory} first")
  endif()
  if(NOT EXISTS "${directory}/registration.h")
    message(FATAL_ERROR "halvarn_add_generated_output(${target}): ${directory} holds no registration.h; "
                        "it is not a complete halvarn-gen output directory (did the generator run end "
                        "with \"Generation complete!\"?)")
  endif()
  if(NOT HALVARN_LIBRARY AND NOT EXISTS "${directory}/main.c")
    message(FATAL_ERROR "halvarn_add_generated_output(${target}): ${directory} holds no main.c; "
                        "it is not a complete halvarn-gen output directory")
  endif()

  # Output of `halvarn-gen --exact` (provenance.toml says mode = "exact") is C.
  set(exact_lines)
  if(EXISTS "${directory}/provenance.toml")
    file(STRINGS "${directory}/provenance.toml" exact_lines REGEX "^mode = \"exact\"$")
  endif()
  if(exact_lines)
    _halvarn_add_exact_output(${target} "${directory}" ${HALVARN_LIBRARY})
    return()
  endif()

  # Module directories, in name order.
  file(GLOB entries LIST_DIRECTORIES true RELATIVE "${directory}" "${directory}/*")
  list(SORT entries)
  set(modules)
  set(sources)
  foreach(name IN LISTS entries)
    if(IS_DIRECTORY "${directory}/${name}" AND EXISTS "${directory}/${name}/${name}.h")
      file(GLOB parts CONFIGURE_DEPENDS "${directory}/${name}/*.c")
      list(SORT parts)
      list(APPEND modules "${name}")
      list(APPEND sources ${parts})
    endif()
  endforeach()
  if(NOT modules)
    message(FATAL_ERROR "halvarn_add_generated_output(${target}): ${directory} holds no module directory "
                        "(<name>/<name>.h)")
  endif()

  set(registration "${CMAKE_CURRENT_BINARY_DIR}/${target}_registration.cpp")
  set(content "// Made by halvarn_add_generated_output for ${directory}.\n")
  string(APPEND content "// Module headers first: the declarations in registration.h then keep C linkage.\n")
  foreach(name IN LISTS modules)
    string(APPEND content "#include \"${name}/${name}.h\"\n")
  endforeach()
  string(APPEND content "#include \"registration.h\"\n\n")
  string(APPEND content "void halvarn_register_all_functions() { RegisterAllFunctions(); }\n")
  # Rewritten only when it changes, so a fresh configure rebuilds nothing.
  set(existing "")
  if(EXISTS "${registration}")
    file(READ "${registration}" existing)
  endif()
  if(NOT existing STREQUAL content)
    file(WRITE "${registration}" "${content}")
  endif()

  set(c_sources ${sources})
  if(NOT HALVARN_LIBRARY)
    list(APPEND c_sources "${directory}/main.c")
  endif()
  # The ".c" names are compiled as C++ (CMake then passes the compiler its
  # explicit-language flag).
  set_source_files_properties(${c_sources} PROPERTIES LANGUAGE CXX)

  if(HALVARN_LIBRARY)
    add_library(${target} STATIC ${c_sources} "${registration}")
    set(visibility PUBLIC)
  else()
    add_executable(${target} ${c_sources} "${registration}")
    set(visibility PRIVATE)
  endif()
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX)
  target_compile_features(${target} PRIVATE cxx_std_20)
  target_include_directories(${target} PRIVATE "${directory}")
  # Generated code spells large constants as plain decimal literals, which
  # compilers accept with a warning, and reaches guest memory through uint64_t
  # pointers: built quietly and without strict aliasing.
  target_compile_options(${target} PRIVATE
    $<$<CXX_COMPILER_ID:GNU,Clang,AppleClang>:-w -fno-strict-aliasing>)
  target_link_libraries(${target} ${visibility} HalvarnRuntime::runtime)

  file(GLOB replays CONFIGURE_DEPENDS "${directory}/nvn_replay_*.cpp")
  if(replays)
    find_package(Vulkan QUIET)
    if(Vulkan_FOUND)
      list(SORT replays)
      target_sources(${target} PRIVATE ${replays})
      target_link_libraries(${target} ${visibility} Vulkan::Vulkan)
    else()
      list(LENGTH replays replay_count)
      message(STATUS "halvarn_add_generated_output(${target}): Vulkan not found; "
                     "${replay_count} NVN replay source(s) left out")
    endif()
  endif()
endfunction()
