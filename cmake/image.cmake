# The freestanding AArch64 image: every object built with the same flags, x18 reserved for
# the firmware, no relocations left for a loader that applies none.
set(IMAGE_FLAGS -O2 -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-stack-protector -ffixed-x18 -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables
    -fno-unwind-tables -fno-pic -mcmodel=small)
find_program(LLD ld.lld-14 REQUIRED)
find_program(OBJCOPY llvm-objcopy-14 REQUIRED)
find_program(READELF llvm-readelf-14 REQUIRED)
find_program(OBJDUMP llvm-objdump-14 REQUIRED)

add_library(image_zstd OBJECT ${ZSTD_SOURCES})
target_compile_options(image_zstd PRIVATE ${IMAGE_FLAGS} -include ${CMAKE_SOURCE_DIR}/lib/zstd_config.h)
target_compile_definitions(image_zstd PRIVATE ${ZSTD_DEFINES})
target_include_directories(image_zstd PRIVATE ${ZSTD_DIR} ${CMAKE_SOURCE_DIR}/lib/freestanding)

add_library(image_fdt OBJECT ${FDT_SOURCES})
target_compile_options(image_fdt PRIVATE ${IMAGE_FLAGS})
target_include_directories(image_fdt PRIVATE ${CMAKE_SOURCE_DIR}/lib/freestanding ${FDT_DIR}/include)

file(GLOB ARCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/arch/aarch64/*.cpp)
add_library(orvek_image STATIC ${PRODUCT_SOURCES} ${IMAGE_ONLY_SOURCES} ${ARCH_SOURCES}
    $<TARGET_OBJECTS:image_zstd> $<TARGET_OBJECTS:image_fdt>)
target_compile_options(orvek_image PRIVATE ${IMAGE_FLAGS} ${WARNINGS})
target_compile_definitions(orvek_image PRIVATE ${ZSTD_DEFINES})
target_include_directories(orvek_image PRIVATE ${CMAKE_SOURCE_DIR} ${ZSTD_DIR} ${FDT_DIR}/include
    ${CMAKE_SOURCE_DIR}/lib/freestanding)

add_library(image_head OBJECT ${CMAKE_SOURCE_DIR}/boot/image_header.S)
target_compile_options(image_head PRIVATE ${IMAGE_FLAGS})

# An absolute relocation means a stored address, wrong wherever the firmware loads the image;
# x18 belongs to the firmware. Either fails the build.
add_custom_command(TARGET orvek_image POST_BUILD
    COMMAND ${CMAKE_SOURCE_DIR}/tools/check-image-objects ${READELF} ${OBJDUMP}
            $<TARGET_FILE:orvek_image> $<TARGET_OBJECTS:image_head>
    COMMAND_EXPAND_LISTS VERBATIM)
add_dependencies(orvek_image image_head)

# What tools/pack-image needs to link an image around any kernel.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/link-manifest CONTENT
"ld=${LLD}
objcopy=${OBJCOPY}
readelf=${READELF}
cc=${CMAKE_C_COMPILER}
script=${CMAKE_SOURCE_DIR}/boot/image.ld
head=$<TARGET_OBJECTS:image_head>
archive=$<TARGET_FILE:orvek_image>
")

# The project's own test kernel, packed into the image that the README boots with the code
# and memory sizes that its build writes.
set(KERNEL_DIR ${CMAKE_SOURCE_DIR}/tests/kernel)
file(GLOB KERNEL_SOURCES CONFIGURE_DEPENDS ${KERNEL_DIR}/*.S ${KERNEL_DIR}/*.cpp ${KERNEL_DIR}/*.h
    ${KERNEL_DIR}/*.ld ${KERNEL_DIR}/*.py)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/test-kernel.bin ${CMAKE_BINARY_DIR}/test-kernel.sizes
    COMMAND ${CMAKE_SOURCE_DIR}/tools/build-test-kernel ${CMAKE_BINARY_DIR}/link-manifest
            ${CMAKE_BINARY_DIR}/test-kernel.bin ${CMAKE_BINARY_DIR}/test-kernel.sizes
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/build-test-kernel ${KERNEL_SOURCES} ${CMAKE_BINARY_DIR}/link-manifest
    VERBATIM)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/orvek.efi
    COMMAND sh -c "exec \"$0\" \"$@\" $(cat \"${CMAKE_BINARY_DIR}/test-kernel.sizes\")"
            ${CMAKE_SOURCE_DIR}/tools/pack-image --link-manifest ${CMAKE_BINARY_DIR}/link-manifest
            ${CMAKE_BINARY_DIR}/test-kernel.bin ${CMAKE_BINARY_DIR}/orvek.efi
    DEPENDS orvek_image image_head ${CMAKE_BINARY_DIR}/test-kernel.bin ${CMAKE_BINARY_DIR}/test-kernel.sizes
            ${CMAKE_SOURCE_DIR}/tools/pack-image ${CMAKE_SOURCE_DIR}/boot/image.ld
    VERBATIM)
add_custom_target(demo_image ALL DEPENDS ${CMAKE_BINARY_DIR}/orvek.efi)
