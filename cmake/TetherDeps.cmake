# Imported targets for the dependencies that scripts/setup built into build/deps:
# LibTomCrypt with TomsFastMath as its math, cross-built for Windows and built natively.
if(WIN32)
  set(TETHER_DEPS_DIR "${CMAKE_SOURCE_DIR}/build/deps/win64")
else()
  set(TETHER_DEPS_DIR "${CMAKE_SOURCE_DIR}/build/deps/native")
endif()

foreach(lib tfm tomcrypt)
  if(NOT EXISTS "${TETHER_DEPS_DIR}/lib/lib${lib}.a")
    message(FATAL_ERROR "${TETHER_DEPS_DIR}/lib/lib${lib}.a is missing: run scripts/setup")
  endif()
endforeach()

add_library(tfm STATIC IMPORTED GLOBAL)
set_target_properties(tfm PROPERTIES IMPORTED_LOCATION "${TETHER_DEPS_DIR}/lib/libtfm.a")

add_library(tomcrypt STATIC IMPORTED GLOBAL)
set_target_properties(tomcrypt PROPERTIES
  IMPORTED_LOCATION "${TETHER_DEPS_DIR}/lib/libtomcrypt.a"
  INTERFACE_LINK_LIBRARIES tfm
  INTERFACE_COMPILE_DEFINITIONS "TFM_DESC;USE_TFM"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${TETHER_DEPS_DIR}/include"
  INTERFACE_INCLUDE_DIRECTORIES "${TETHER_DEPS_DIR}/include")
