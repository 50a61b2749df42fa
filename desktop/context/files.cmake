# The built-in interface files: CMake builds the web interface (npm ci when its packages are
# missing, then npm run build) and compresses the ten files of ui/dist into a generated table.
# Without a Node.js that can build it, the table holds one placeholder page instead, so the
# desktop still configures and builds.
set(PELORIN_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(PELORIN_UI_DIST ${PELORIN_UI_DIR}/dist)
set(table_cpp ${CMAKE_CURRENT_BINARY_DIR}/builtin_files_table.cpp)

add_executable(pelorin_embed_files tools/embed_files.cpp)
target_link_libraries(pelorin_embed_files PRIVATE PkgConfig::BROTLI pelorin_warnings)

# The file names live once, in the interface's own list of what its build produces.
file(READ ${PELORIN_UI_DIR}/scripts/built-files.mjs built_files_list)
string(REGEX MATCHALL "'[A-Za-z0-9_./-]+\\.(html|json|ico|png|js|css)'" quoted_names "${built_files_list}")
set(ui_files "")
foreach(name ${quoted_names})
  string(REPLACE "'" "" name ${name})
  list(APPEND ui_files ${name})
endforeach()
list(REMOVE_DUPLICATES ui_files)

option(PELORIN_EMBED_UI "Build the web interface into the desktop (needs Node.js 20.19+)" ON)
find_program(PELORIN_NPM npm)
set(node_usable OFF)
set(node_check_message "PELORIN_EMBED_UI is OFF")
if(PELORIN_EMBED_UI AND PELORIN_NPM)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/ui-node-check.sh
                  RESULT_VARIABLE node_check ERROR_VARIABLE node_check_message)
  if(node_check EQUAL 0)
    set(node_usable ON)
  endif()
endif()

if(node_usable)
  set(dist_files "")
  foreach(name ${ui_files})
    list(APPEND dist_files ${PELORIN_UI_DIST}/${name})
  endforeach()
  file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS ${PELORIN_UI_DIR}/src/* ${PELORIN_UI_DIR}/public/*)
  add_custom_command(
    OUTPUT ${dist_files}
    COMMAND sh -c "npm ls --depth=0 >/dev/null 2>&1 || PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error"
    COMMAND ${PELORIN_NPM} run --silent build
    WORKING_DIRECTORY ${PELORIN_UI_DIR}
    DEPENDS ${ui_sources} ${PELORIN_UI_DIR}/index.html ${PELORIN_UI_DIR}/package.json
            ${PELORIN_UI_DIR}/package-lock.json ${PELORIN_UI_DIR}/vite.config.ts
            ${PELORIN_UI_DIR}/tailwind.config.js ${PELORIN_UI_DIR}/scripts/built-files.mjs
    COMMENT "Building the web interface (ui/dist)"
    VERBATIM)
  add_custom_command(
    OUTPUT ${table_cpp}
    COMMAND pelorin_embed_files ${table_cpp} ${PELORIN_UI_DIST} ${ui_files}
    DEPENDS pelorin_embed_files ${dist_files}
    COMMENT "Compressing the web interface into the built-in files table"
    VERBATIM)
else()
  string(STRIP "${node_check_message}" node_check_message)
  message(STATUS "Desktop: the web interface is not built (${node_check_message}); "
                 "the desktop carries a placeholder page instead. scripts/setup.sh installs Node.js.")
  add_custom_command(
    OUTPUT ${table_cpp}
    COMMAND pelorin_embed_files ${table_cpp} --placeholder
            "<!doctype html><title>Pelorin</title><p>This build carries no web interface: Node.js was missing when it was built. Run scripts/setup.sh and build again.</p>"
    DEPENDS pelorin_embed_files
    VERBATIM)
endif()

set(PELORIN_BUILTIN_FILES_TABLE ${table_cpp})
set(PELORIN_UI_BUILT ${node_usable})
