# Turns a file into a C++ byte array: -DIN=file -DOUT=header -DNAME=identifier
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" len)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
math(EXPR size "${len} / 2")
file(WRITE ${OUT} "// generated from ${IN}\nstatic const unsigned char ${NAME}[] = {${bytes}0x00};\nstatic const unsigned long ${NAME}Size = ${size};\n")
