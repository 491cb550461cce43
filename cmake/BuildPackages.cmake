# Looks for the Debian packages the build needs before anything else does, each the way the build
# itself uses it, so that a machine without them is told which packages to install instead of
# CMake's error about the first one missing (or, for asio, a compile error minutes later). Enables
# C++. The list is BUILD_PACKAGES of scripts/lib.sh, which the scripts install; ccache is optional.
set(BRINDLAX_BUILD_PACKAGES
    g++ pkg-config ccache libasio-dev nlohmann-json3-dev libsqlite3-dev libpq-dev libcurl4-openssl-dev libssl-dev)

function(brindlax_stop_for_missing_packages)
    list(JOIN ARGN " " missing)
    list(JOIN BRINDLAX_BUILD_PACKAGES " " all)
    message(FATAL_ERROR
        "The build needs Debian packages that are missing here: ${missing}. Install them as root "
        "with 'apt-get install ${missing}'. The build's packages are ${all} (docs/building.md; "
        "scripts/demo.sh and scripts/test.sh install them).")
endfunction()

include(CheckLanguage)
check_language(CXX)
if(NOT CMAKE_CXX_COMPILER)
    # A cached NOTFOUND is never looked for again: forgotten, the compiler is found on the next
    # configure of this build folder once it is installed. The same holds for asio below.
    unset(CMAKE_CXX_COMPILER CACHE)
    brindlax_stop_for_missing_packages(g++)
endif()
enable_language(CXX)

set(missing_packages)
find_package(PkgConfig QUIET)
if(NOT PkgConfig_FOUND)
    list(APPEND missing_packages pkg-config)
else()
    foreach(package_and_module IN ITEMS libsqlite3-dev:sqlite3 libpq-dev:libpq libcurl4-openssl-dev:libcurl)
        string(REPLACE ":" ";" package_and_module "${package_and_module}")
        list(GET package_and_module 0 package)
        list(GET package_and_module 1 module)
        pkg_check_modules(BRINDLAX_PACKAGE_${module} QUIET ${module})
        if(NOT BRINDLAX_PACKAGE_${module}_FOUND)
            list(APPEND missing_packages ${package})
        endif()
    endforeach()
endif()

# asio is header-only and found by the compiler alone.
include(CheckIncludeFileCXX)
check_include_file_cxx(asio.hpp BRINDLAX_HAVE_ASIO)
if(NOT BRINDLAX_HAVE_ASIO)
    unset(BRINDLAX_HAVE_ASIO CACHE)
    list(APPEND missing_packages libasio-dev)
endif()
find_package(nlohmann_json 3 QUIET)
if(NOT nlohmann_json_FOUND)
    list(APPEND missing_packages nlohmann-json3-dev)
endif()
find_package(OpenSSL QUIET)
if(NOT OpenSSL_FOUND)
    list(APPEND missing_packages libssl-dev)
endif()

if(missing_packages)
    brindlax_stop_for_missing_packages(${missing_packages})
endif()
