# The web UI: built from webui/ with npm (or taken ready from LUMASTRA_WEBUI_DIST), then written
# into the embedded file table that the service serves its UI from.

set(LUMASTRA_WEBUI_DIST "" CACHE PATH "A ready build of the web UI; empty: build webui/ with npm")
set(webui_src ${PROJECT_SOURCE_DIR}/webui)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

if(LUMASTRA_WEBUI_DIST)
    set(webui_dist ${LUMASTRA_WEBUI_DIST})
    file(GLOB_RECURSE webui_built CONFIGURE_DEPENDS ${webui_dist}/*)
else()
    find_program(LUMASTRA_NPM npm REQUIRED)
    set(webui_dist ${CMAKE_BINARY_DIR}/webui/dist)
    # npm ci installs exactly what the lock file names; it runs again when the lock file changes.
    # The stamp is written only once the install has succeeded, so an install cut short (Ctrl-C)
    # runs again; what it left is removed first, since npm cannot always carry on in a
    # half-written node_modules.
    set(webui_installed ${webui_src}/node_modules/.lumastra-installed)
    add_custom_command(
        OUTPUT ${webui_installed}
        COMMAND ${CMAKE_COMMAND} -E rm -rf ${webui_src}/node_modules
        COMMAND ${LUMASTRA_NPM} ci --no-audit --no-fund --loglevel=error
        COMMAND ${CMAKE_COMMAND} -E touch ${webui_installed}
        DEPENDS ${webui_src}/package.json ${webui_src}/package-lock.json
        WORKING_DIRECTORY ${webui_src}
        COMMENT "Installing the web UI's packages (npm ci)")
    file(GLOB_RECURSE webui_inputs CONFIGURE_DEPENDS ${webui_src}/src/* ${webui_src}/public/*)
    add_custom_command(
        OUTPUT ${CMAKE_BINARY_DIR}/webui/build.stamp
        COMMAND ${LUMASTRA_NPM} run --silent build -- --outDir ${webui_dist} --emptyOutDir --logLevel warn
        COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/webui/build.stamp
        DEPENDS ${webui_installed} ${webui_inputs} ${webui_src}/index.html
                ${webui_src}/vite.config.ts ${webui_src}/tsconfig.json
        WORKING_DIRECTORY ${webui_src}
        COMMENT "Building the web UI")
    set(webui_built ${CMAKE_BINARY_DIR}/webui/build.stamp)
endif()

set(embedded_table ${CMAKE_BINARY_DIR}/generated/EmbeddedFileTable.cpp)
add_custom_command(
    OUTPUT ${embedded_table}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_web_files.py ${webui_dist} ${embedded_table}
    DEPENDS ${webui_built} ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_web_files.py
    COMMENT "Writing the embedded web file table")
target_sources(lumastra_core PRIVATE ${embedded_table})
# The tests compare every served file with the build's output.
set(LUMASTRA_WEBUI_DIST_DIR ${webui_dist})

# The UI's own unit tests (Vitest), run by CTest with the service's.
if(LUMASTRA_TESTS AND NOT LUMASTRA_WEBUI_DIST)
    add_test(NAME WebUiUnit COMMAND ${LUMASTRA_NPM} test --silent WORKING_DIRECTORY ${webui_src})
    set_tests_properties(WebUiUnit PROPERTIES LABELS webui TIMEOUT 300)
endif()

# The UI in headless Chromium against the service program; screenshots of every screen land in
# the build folder. About 2.5 minutes on a quiet machine; beside a machine's worth of busy processes
# it has taken 9, so its limit leaves room for more than that.
if(LUMASTRA_TESTS AND NOT LUMASTRA_WEBUI_DIST)
    find_program(LUMASTRA_NODE node REQUIRED)
    add_test(NAME WebUiBrowser
        COMMAND ${LUMASTRA_NODE} ${webui_src}/tests/browser/run.mjs
                --service $<TARGET_FILE:lumastra> --out ${CMAKE_BINARY_DIR}/screenshots)
    set_tests_properties(WebUiBrowser PROPERTIES LABELS webui TIMEOUT 1800)
endif()
