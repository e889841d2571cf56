# The host build: the product sources against the simulated firmware, under the sanitizers.
option(ORVEK_SANITIZE "Build the host tests with AddressSanitizer and UndefinedBehaviorSanitizer" ON)
set(HOST_FLAGS -g -fno-omit-frame-pointer)
if(ORVEK_SANITIZE)
    list(APPEND HOST_FLAGS -O1)
else()
    list(APPEND HOST_FLAGS -O2)
endif()
if(ORVEK_SANITIZE)
    list(APPEND HOST_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
    # Coverage for the fuzzers, which link the same product library.
    list(APPEND HOST_FLAGS -fsanitize=fuzzer-no-link)
    add_link_options(-fsanitize=address,undefined)
endif()
add_compile_options(${HOST_FLAGS})

add_library(host_zstd STATIC ${ZSTD_SOURCES})
target_compile_options(host_zstd PRIVATE -include ${CMAKE_SOURCE_DIR}/lib/zstd_config.h)
target_compile_definitions(host_zstd PUBLIC ${ZSTD_DEFINES})
target_include_directories(host_zstd PUBLIC ${ZSTD_DIR} ${ZSTD_DIR}/common)

add_library(host_fdt STATIC ${FDT_SOURCES})
target_include_directories(host_fdt PUBLIC ${FDT_DIR}/include)

add_library(orvek_host STATIC ${PRODUCT_SOURCES})
# An uninitialised local of the product holds a pattern, not what the stack happened to hold:
# a test then sees it handed on whatever ran before.
target_compile_options(orvek_host PRIVATE ${WARNINGS} -ftrivial-auto-var-init=pattern)
target_include_directories(orvek_host PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(orvek_host PUBLIC host_zstd host_fdt)

find_package(GTest REQUIRED)
file(GLOB SIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/sim/*.cpp)
file(GLOB UNIT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*.cpp)
add_executable(unit_tests ${UNIT_SOURCES} ${SIM_SOURCES})
target_compile_options(unit_tests PRIVATE ${WARNINGS})
target_link_libraries(unit_tests PRIVATE orvek_host GTest::gtest GTest::gtest_main)

# A multi-megabyte stand-in kernel and its frame, made as tools/pack-image makes payloads.
set(FIXTURE_DIR ${CMAKE_BINARY_DIR}/fixtures)
# A small one for tests that boot many times.
add_custom_command(OUTPUT ${FIXTURE_DIR}/kernel.bin ${FIXTURE_DIR}/kernel.zst ${FIXTURE_DIR}/small.bin
                          ${FIXTURE_DIR}/small.zst
    COMMAND ${CMAKE_COMMAND} -E make_directory ${FIXTURE_DIR}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/fixtures/make_kernel_fixture.py 0x600000
            ${FIXTURE_DIR}/kernel.bin ${FIXTURE_DIR}/kernel.zst
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/fixtures/make_kernel_fixture.py 0x28000
            ${FIXTURE_DIR}/small.bin ${FIXTURE_DIR}/small.zst
    DEPENDS ${CMAKE_SOURCE_DIR}/tests/fixtures/make_kernel_fixture.py VERBATIM)
add_custom_target(fixtures DEPENDS ${FIXTURE_DIR}/kernel.bin ${FIXTURE_DIR}/kernel.zst ${FIXTURE_DIR}/small.zst)
add_dependencies(unit_tests fixtures)
target_compile_definitions(unit_tests PRIVATE ORVEK_FIXTURE_DIR="${FIXTURE_DIR}")

file(GLOB BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/bench/*.cpp)
if(BENCH_SOURCES)
    add_executable(bench ${BENCH_SOURCES} ${SIM_SOURCES})
    target_link_libraries(bench PRIVATE orvek_host GTest::gtest)
endif()

# One libFuzzer binary per file in tests/fuzz.
if(ORVEK_SANITIZE)
    # The simulated firmware as a library: a fuzzer that uses none of it links none of it.
    add_library(host_sim STATIC ${SIM_SOURCES})
    target_link_libraries(host_sim PUBLIC orvek_host GTest::gtest)
    file(GLOB FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*.cpp)
    foreach(source ${FUZZ_SOURCES})
        get_filename_component(name ${source} NAME_WE)
        add_executable(${name} ${source})
        target_link_libraries(${name} PRIVATE orvek_host host_sim)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    endforeach()
endif()

enable_testing()
add_test(NAME unit_tests COMMAND unit_tests)
