# cmake -DIN=a.proto -DOUT=b.proto -P without_optional.cmake: a copy of a proto3 file without the
# `optional` label of its fields (protoc-gen-go 1.3 refuses it; only field presence changes).
file(READ ${IN} text)
string(REGEX REPLACE "\n([ \t]*)optional[ \t]+" "\n\\1" text "${text}")
file(WRITE ${OUT} "${text}")
