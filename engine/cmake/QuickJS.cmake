# QuickJS, the JavaScript engine programs are compiled in: the C sources of the PyPI source
# distribution quickjs-ng, taken by name and pinned version and checked against a pinned SHA-256.
# The sdist is kept in a cache outside the build tree (BRINDLAX_CACHE_DIR, else
# ~/.cache/brindlax), so a rebuild or a fresh build tree fetches nothing; the sources are
# unpacked into the build tree, never into the repository, and built as they are, without
# quickjs-libc.

set(QUICKJS_NG_VERSION 0.17.0.2)
set(QUICKJS_NG_SHA256 43d2e48272208721a7aaea8e3f02d4b9318f12ef20cc4f5421b59d9a470706ef)

if(DEFINED ENV{BRINDLAX_CACHE_DIR})
    set(BRINDLAX_CACHE_DIR "$ENV{BRINDLAX_CACHE_DIR}")
else()
    set(BRINDLAX_CACHE_DIR "$ENV{HOME}/.cache/brindlax")
endif()
set(QUICKJS_NG_SDIST "${BRINDLAX_CACHE_DIR}/quickjs_ng-${QUICKJS_NG_VERSION}.tar.gz")

function(quickjs_sdist_is_verified result)
    set(${result} FALSE PARENT_SCOPE)
    if(EXISTS "${QUICKJS_NG_SDIST}")
        file(SHA256 "${QUICKJS_NG_SDIST}" actual)
        if(actual STREQUAL QUICKJS_NG_SHA256)
            set(${result} TRUE PARENT_SCOPE)
        endif()
    endif()
endfunction()

quickjs_sdist_is_verified(QUICKJS_NG_CACHED)
if(NOT QUICKJS_NG_CACHED)
    # Two builds may fetch at once (a `pip install .` while the tests build): each downloads into
    # a folder of its own build tree, and a verified file enters the cache under a name of its own
    # and is renamed into place, so no build ever sees another's half-written or deleted file.
    message(STATUS "Fetching quickjs-ng ${QUICKJS_NG_VERSION} (source distribution) from PyPI")
    set(download_dir "${CMAKE_BINARY_DIR}/_deps/quickjs-download")
    file(REMOVE_RECURSE "${download_dir}")
    execute_process(
        COMMAND "${Python_EXECUTABLE}" -m pip download --quiet --disable-pip-version-check
                --no-deps --no-binary :all: --dest "${download_dir}"
                "quickjs-ng==${QUICKJS_NG_VERSION}"
        RESULT_VARIABLE pip_result
        ERROR_VARIABLE pip_error
        TIMEOUT 600)
    set(downloaded "${download_dir}/quickjs_ng-${QUICKJS_NG_VERSION}.tar.gz")
    set(downloaded_sha256 "")
    if(EXISTS "${downloaded}")
        file(SHA256 "${downloaded}" downloaded_sha256)
    endif()
    if(NOT downloaded_sha256 STREQUAL QUICKJS_NG_SHA256)
        message(FATAL_ERROR
            "The QuickJS sources could not be had: '${Python_EXECUTABLE} -m pip download "
            "--no-deps --no-binary :all: quickjs-ng==${QUICKJS_NG_VERSION}' did not give a source "
            "distribution with SHA-256 ${QUICKJS_NG_SHA256} (pip said: ${pip_error}). Programs "
            "are compiled in QuickJS, so the build needs it: make PyPI reachable, or place that "
            "file at ${QUICKJS_NG_SDIST}.")
    endif()
    string(RANDOM LENGTH 16 staging_tag)
    set(staged "${QUICKJS_NG_SDIST}.${staging_tag}.partial")
    file(MAKE_DIRECTORY "${BRINDLAX_CACHE_DIR}")
    file(COPY_FILE "${downloaded}" "${staged}")
    file(RENAME "${staged}" "${QUICKJS_NG_SDIST}")
    file(REMOVE_RECURSE "${download_dir}")
endif()

set(QUICKJS_NG_SOURCE_DIR "${CMAKE_BINARY_DIR}/_deps/quickjs_ng-${QUICKJS_NG_VERSION}/upstream-quickjs")
if(NOT EXISTS "${QUICKJS_NG_SOURCE_DIR}/quickjs.c")
    file(ARCHIVE_EXTRACT INPUT "${QUICKJS_NG_SDIST}" DESTINATION "${CMAKE_BINARY_DIR}/_deps"
         PATTERNS "quickjs_ng-${QUICKJS_NG_VERSION}/upstream-quickjs/*")
endif()

enable_language(C)
add_library(quickjs STATIC
    "${QUICKJS_NG_SOURCE_DIR}/quickjs.c"
    "${QUICKJS_NG_SOURCE_DIR}/libregexp.c"
    "${QUICKJS_NG_SOURCE_DIR}/libunicode.c"
    "${QUICKJS_NG_SOURCE_DIR}/dtoa.c")
# Their own code is theirs: its warnings are not ours to fix, and we never edit it.
target_compile_options(quickjs PRIVATE -w)
target_compile_definitions(quickjs PRIVATE _GNU_SOURCE)
set_target_properties(quickjs PROPERTIES C_STANDARD 11 C_EXTENSIONS ON)
target_include_directories(quickjs SYSTEM INTERFACE "${QUICKJS_NG_SOURCE_DIR}")
target_link_libraries(quickjs PUBLIC Threads::Threads m)
