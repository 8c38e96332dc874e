# The embedded front end: the generator of the asset tables (tools/asset-table), one library per
# table, and the build step that makes the front end's table from frontend/.
#
# Included twice: by src/CMakeLists.txt to define the targets, and run as a script
# (cmake -P, KORVANE_FRONTEND_STEP set) at build time to build the front end (see the end).
if(KORVANE_FRONTEND_STEP)
  # Build time: makes ${OUT} hold the front end to embed, then touches ${STAMP}.
  #   - Node and frontend/node_modules present: the esbuild bundle (frontend/build.mjs);
  #   - else the last front end built by hand (`npm run build` in frontend/, into frontend/host-dist);
  #   - else nothing: the program embeds an empty table and its local origin answers 404.
  # A failing bundle fails the build: an old front end must never pass for the current one.
  file(REMOVE_RECURSE "${OUT}")
  if(NODE AND EXISTS "${FRONTEND}/node_modules/esbuild/package.json")
    execute_process(COMMAND "${NODE}" build.mjs --outdir "${OUT}" --quiet
                    WORKING_DIRECTORY "${FRONTEND}" RESULT_VARIABLE built)
    if(NOT built EQUAL 0)
      message(FATAL_ERROR "The front end's build failed (node build.mjs in ${FRONTEND})")
    endif()
    message(STATUS "Front end: built from ${FRONTEND}")
  elseif(EXISTS "${FRONTEND}/host-dist/index.html")
    file(COPY "${FRONTEND}/host-dist/" DESTINATION "${OUT}")
    message(WARNING "Front end: Node.js or ${FRONTEND}/node_modules is missing (scripts/setup installs "
                    "them); embedding the last built front end, ${FRONTEND}/host-dist")
  else()
    file(MAKE_DIRECTORY "${OUT}")
    message(WARNING "Front end: Node.js or ${FRONTEND}/node_modules is missing (scripts/setup installs "
                    "them) and nothing was built before; embedding an empty front end (the app's own "
                    "origin answers 404)")
  endif()
  file(TOUCH "${STAMP}")
  return()
endif()

# A folder to embed as it is instead of building frontend/ (empty: build it). The old cache value
# KORVANE_HOST_DIST is shadowed below so that a tree configured before keeps building the front end.
set(KORVANE_FRONTEND_PREBUILT "" CACHE PATH
    "A built web front end to embed as the program's local origin instead of building frontend/")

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
# folder changes, appears or goes (the glob is re-checked at every build), or, for a folder that a
# build step makes, when the files named in `korvane_asset_inputs_<name>` change (that step's output).
function(korvane_asset_table_library target)
  cmake_parse_arguments(ARG "" "NAME;INPUT" "" ${ARGN})
  if(DEFINED korvane_asset_inputs_${ARG_NAME})
    set(inputs ${korvane_asset_inputs_${ARG_NAME}})
  else()
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false "${ARG_INPUT}/*")
  endif()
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

# The front end the program embeds (the host_dist table): built from frontend/ into this build tree
# whenever a source, the build script or the installed packages change, so every build tree embeds
# its own and two trees never write one folder at once.
if(KORVANE_FRONTEND_PREBUILT)
  set(KORVANE_HOST_DIST "${KORVANE_FRONTEND_PREBUILT}")
else()
  set(korvane_frontend "${PROJECT_SOURCE_DIR}/frontend")
  set(KORVANE_HOST_DIST "${PROJECT_BINARY_DIR}/host-dist")
  set(korvane_frontend_stamp "${PROJECT_BINARY_DIR}/host-dist.stamp")
  find_program(KORVANE_NODE NAMES node nodejs)
  if(NOT KORVANE_NODE)
    message(WARNING "Node.js not found: the program embeds the last built front end "
                    "(frontend/host-dist) or an empty one")
  endif()
  file(GLOB_RECURSE korvane_frontend_sources CONFIGURE_DEPENDS LIST_DIRECTORIES false
       "${korvane_frontend}/src/*" "${korvane_frontend}/host-dist/*")
  # npm writes node_modules/.package-lock.json at every install, so `npm ci` builds again (and its
  # first appearance configures again, through the glob).
  file(GLOB korvane_frontend_installed CONFIGURE_DEPENDS "${korvane_frontend}/node_modules/.package-lock.json")
  set(korvane_frontend_inputs ${korvane_frontend_sources} ${korvane_frontend_installed}
      ${korvane_frontend}/build.mjs ${korvane_frontend}/package.json ${korvane_frontend}/package-lock.json
      # Served as "/connect/korvane-hook.sh": the hook script's one source file.
      ${PROJECT_SOURCE_DIR}/src/integrations/korvane-hook.sh)
  add_custom_command(
    OUTPUT ${korvane_frontend_stamp}
    COMMAND ${CMAKE_COMMAND} -DKORVANE_FRONTEND_STEP=ON "-DNODE=${KORVANE_NODE}"
            "-DFRONTEND=${korvane_frontend}" "-DOUT=${KORVANE_HOST_DIST}" "-DSTAMP=${korvane_frontend_stamp}"
            -P ${CMAKE_CURRENT_LIST_FILE}
    DEPENDS ${korvane_frontend_inputs} ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Building the front end (frontend/)"
    VERBATIM)
  set(korvane_asset_inputs_host_dist ${korvane_frontend_stamp})
endif()
