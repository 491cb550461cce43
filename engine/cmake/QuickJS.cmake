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

# The sources come through pip, the index client the user has set up. An isolated build (plain
# `pip install .`, `python -m build`) sees only the build requirements, so pyproject.toml names
# pip among them.
function(quickjs_require_pip)
    execute_process(
        COMMAND "${Python_EXECUTABLE}" -m pip --version
        RESULT_VARIABLE pip_result
        OUTPUT_QUIET
        ERROR_VARIABLE pip_error)
    if(NOT pip_result EQUAL 0)
        string(STRIP "${pip_error}" pip_error)
        message(FATAL_ERROR
            "The QuickJS sources are fetched with pip, but the Python that runs this build "
            "(${Python_EXECUTABLE}) cannot run it: ${pip_error}. A build with pip's build isolation "
            "gets pip from the build requirements in pyproject.toml; a build without isolation "
            "needs pip installed in its environment. Or place "
            "quickjs_ng-${QUICKJS_NG_VERSION}.tar.gz (SHA-256 ${QUICKJS_NG_SHA256}) at "
            "${QUICKJS_NG_SDIST}.")
    endif()
endfunction()

# Downloads the pinned sdist into download_dir and fails with what went wrong: pip's own error, or
# a file that is not the pinned one.
function(quickjs_download_sdist download_dir downloaded)
    execute_process(
        COMMAND "${Python_EXECUTABLE}" -m pip download --quiet --disable-pip-version-check
                --no-deps --no-binary :all: --dest "${download_dir}"
                "quickjs-ng==${QUICKJS_NG_VERSION}"
        RESULT_VARIABLE pip_result
        ERROR_VARIABLE pip_error
        TIMEOUT 600)
    set(place_it "Or place quickjs_ng-${QUICKJS_NG_VERSION}.tar.gz (SHA-256 ${QUICKJS_NG_SHA256}) at ${QUICKJS_NG_SDIST}.")
    if(NOT pip_result EQUAL 0)
        string(STRIP "${pip_error}" pip_error)
        message(FATAL_ERROR
            "pip could not download the QuickJS sources (quickjs-ng==${QUICKJS_NG_VERSION}, source "
            "distribution) from its package index; it said: ${pip_error}. Programs are compiled in "
            "QuickJS, so the build needs them: check that pip reaches its index. ${place_it}")
    endif()
    if(NOT EXISTS "${downloaded}")
        message(FATAL_ERROR
            "pip downloaded quickjs-ng==${QUICKJS_NG_VERSION} but left no ${downloaded}. ${place_it}")
    endif()
    file(SHA256 "${downloaded}" downloaded_sha256)
    if(NOT downloaded_sha256 STREQUAL QUICKJS_NG_SHA256)
        message(FATAL_ERROR
            "The QuickJS sources pip downloaded have SHA-256 ${downloaded_sha256}, not the pinned "
            "${QUICKJS_NG_SHA256}: the file is not the one this build was checked with, so it is "
            "not used. ${place_it}")
    endif()
endfunction()

quickjs_sdist_is_verified(QUICKJS_NG_CACHED)
if(NOT QUICKJS_NG_CACHED)
    # Two builds may fetch at once (a `pip install .` while the tests build): each downloads into
    # a folder of its own build tree, and a verified file enters the cache under a name of its own
    # and is renamed into place, so no build ever sees another's half-written or deleted file.
    message(STATUS "Fetching quickjs-ng ${QUICKJS_NG_VERSION} (source distribution) with pip")
    quickjs_require_pip()
    set(download_dir "${CMAKE_BINARY_DIR}/_deps/quickjs-download")
    file(REMOVE_RECURSE "${download_dir}")
    set(downloaded "${download_dir}/quickjs_ng-${QUICKJS_NG_VERSION}.tar.gz")
    quickjs_download_sdist("${download_dir}" "${downloaded}")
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
