# The embedded front end: the generator of the asset tables (tools/asset-table) and one library per
# table. The built front end's folder is build configuration; while it does not exist the program
# embeds an empty table and its local origin answers 404.
set(KORVANE_HOST_DIST "${PROJECT_SOURCE_DIR}/frontend/host-dist" CACHE PATH
    "The built web front end, embedded as the program's local origin")

pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

# The generator compiles the two base sources it needs itself, so a change elsewhere in the base
# library neither relinks it nor makes every table be generated again.
add_executable(korvane_asset_table ${PROJECT_SOURCE_DIR}/tools/asset-table/main.cpp
  ${PROJECT_SOURCE_DIR}/src/base/siphash.cpp ${PROJECT_SOURCE_DIR}/src/base/sha256.cpp)
target_compile_options(korvane_asset_table PRIVATE ${KORVANE_WARNINGS})
target_include_directories(korvane_asset_table PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(korvane_asset_table PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto)

# korvane_asset_table_library(TARGET NAME name INPUT folder): a static library holding the table of
# `folder`, answered by korvane::assets::<name>_asset_table(). Generated again only when a file of the
# folder changes, appears or goes (the glob is re-checked at every build).
function(korvane_asset_table_library target)
  cmake_parse_arguments(ARG "" "NAME;INPUT" "" ${ARGN})
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false "${ARG_INPUT}/*")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/asset-tables)
  set(blob ${out}/${ARG_NAME}_assets.bin)
  add_custom_command(
    OUTPUT ${blob} ${out}/${ARG_NAME}_assets.S ${out}/${ARG_NAME}_assets.cpp
    COMMAND korvane_asset_table ${ARG_INPUT} ${out} ${ARG_NAME}
    DEPENDS korvane_asset_table ${inputs}
    COMMENT "Embedding ${ARG_INPUT} as the ${ARG_NAME} asset table"
    VERBATIM)
  # The assembler file includes the blob with .incbin, which no dependency scanner sees.
  set_source_files_properties(${out}/${ARG_NAME}_assets.S PROPERTIES OBJECT_DEPENDS ${blob})
  add_library(${target} STATIC ${out}/${ARG_NAME}_assets.cpp ${out}/${ARG_NAME}_assets.S)
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${KORVANE_WARNINGS}>")
  target_link_libraries(${target} PUBLIC korvane_assets)
endfunction()
