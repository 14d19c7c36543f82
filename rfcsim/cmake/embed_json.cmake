# Turns a JSON file into a C++ source holding it as a raw string literal.
# Usage: cmake -DINPUT=system.json -DOUTPUT=out.cpp -DSYMBOL=rfcsim::kName -P embed_json.cmake
file(READ "${INPUT}" content)
string(FIND "${content}" ")rfcsim_json\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter )rfcsim_json\"")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} at build time; edit the JSON file instead.\n"
  "namespace rfcsim {\n"
  "extern const char* const kDefaultSystemJson;\n"
  "const char* const kDefaultSystemJson = R\"rfcsim_json(${content})rfcsim_json\";\n"
  "}  // namespace rfcsim\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
