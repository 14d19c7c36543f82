# Imports the vendor's SDK from SAPNWRFC_HOME as the target sapnwrfc_sdk.
# A missing piece fails here, at configure time, naming what was looked for where.
set(_sdk_header "${SAPNWRFC_HOME}/include/sapnwrfc.h")
if(NOT EXISTS "${_sdk_header}")
  message(FATAL_ERROR "SAPNWRFC_HOME=${SAPNWRFC_HOME}: no SDK header; looked for ${_sdk_header}")
endif()
# Plain paths, not find_library: its cached result would outlive a change of SAPNWRFC_HOME.
foreach(_lib sapnwrfc sapucum)
  set(SAPNWRFC_${_lib}_LIBRARY "${SAPNWRFC_HOME}/lib/lib${_lib}.so")
  if(NOT EXISTS "${SAPNWRFC_${_lib}_LIBRARY}")
    message(FATAL_ERROR "SAPNWRFC_HOME=${SAPNWRFC_HOME}: no lib${_lib}.so; looked in ${SAPNWRFC_HOME}/lib")
  endif()
endforeach()
add_library(sapnwrfc_sdk INTERFACE)
target_include_directories(sapnwrfc_sdk SYSTEM INTERFACE "${SAPNWRFC_HOME}/include")
# The SDK's libsapucum.so loads its ICU libraries (libicuuc.so.NN, libicudata.so.NN,
# libicui18n.so.NN, the unsuffixed libicudecnumber.so, in the SDK's lib/; NN differs between
# releases) by file name when it starts, which neither the module's RUNPATH nor any setting of
# ours reaches. A library that is already loaded is found by its name: so every libicu*.so* of
# the folder is linked as a library the module needs, found through its RUNPATH, and loaded
# before libsapucum.so asks for it.
file(GLOB SAPNWRFC_ICU_LIBRARIES "${SAPNWRFC_HOME}/lib/libicu*.so" "${SAPNWRFC_HOME}/lib/libicu*.so.*")
list(SORT SAPNWRFC_ICU_LIBRARIES)
if(SAPNWRFC_ICU_LIBRARIES)
  message(STATUS "quillfen: ICU libraries of the SDK, loaded with the module: ${SAPNWRFC_ICU_LIBRARIES}")
endif()
# The module calls nothing of libsapucum.so or ICU, but the vendor's libsapnwrfc.so needs
# libsapucum.so and looks for it without the module's RUNPATH. Needed by the module itself, it
# is loaded from the SDK folder first, and then found by its soname; so they are linked even
# where the linker drops unused libraries (--as-needed). One group: CMake merges repeated flags.
target_link_libraries(sapnwrfc_sdk INTERFACE "${SAPNWRFC_sapnwrfc_LIBRARY}"
  "-Wl,--push-state,--no-as-needed" "${SAPNWRFC_sapucum_LIBRARY}" ${SAPNWRFC_ICU_LIBRARIES} "-Wl,--pop-state")
