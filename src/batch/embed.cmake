# Writes INPUT's text into OUTPUT as one C++ raw string literal, for
# #include where a string is expected.
file(READ "${INPUT}" text)
file(WRITE "${OUTPUT}.tmp" "R\"tavrin_embedded(${text})tavrin_embedded\"\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
