# Shared precompiled headers: fmt, the JSON library and GoogleTest cost several seconds to parse in
# every translation unit that includes them (most of them do, through the event and logging
# headers), so each is parsed once per build: qv_pch_src serves the libraries under src/,
# qv_pch_test the test binaries. Consumers take the header with REUSE_FROM, which needs their
# compile flags and the macros these headers test (FMT_SHARED, GTEST_HAS_PTHREAD) to match; they
# link the same packages, so they do.
#
# ccache caches such compilations only when told that the header's macros and time stamps may be
# ignored; the compiler launcher is given that setting when it is ccache.
option(QV_PCH "Precompile the heavy third-party headers (fmt, JSON, GoogleTest)" ON)
if(NOT QV_PCH)
  return()
endif()

foreach(lang C CXX)
  if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "ccache" AND NOT CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "SLOPPINESS")
    set(CMAKE_${lang}_COMPILER_LAUNCHER
        env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${CMAKE_${lang}_COMPILER_LAUNCHER})
  endif()
endforeach()

set(qv_pch_common <algorithm> <atomic> <chrono> <functional> <map> <memory> <mutex> <optional>
    <string> <string_view> <thread> <utility> <vector> <fmt/format.h> <nlohmann/json.hpp>)

add_library(qv_pch_src OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cc)
target_link_libraries(qv_pch_src PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
target_precompile_headers(qv_pch_src PRIVATE ${qv_pch_common})
target_compile_options(qv_pch_src PRIVATE ${QV_FUZZ_INSTRUMENT})

add_library(qv_pch_test OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch_anchor.cc)
target_link_libraries(qv_pch_test PRIVATE fmt::fmt nlohmann_json::nlohmann_json GTest::gmock
                      GTest::gtest)
target_precompile_headers(qv_pch_test PRIVATE ${qv_pch_common} <gmock/gmock.h> <gtest/gtest.h>)
target_compile_options(qv_pch_test PRIVATE ${QV_TEST_CXX_FLAGS_LIST})
