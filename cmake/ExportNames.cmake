# cmake -DIN=x.def -DOUT=y.def -P ExportNames.cmake: the .def with comments
# and "=internal" bindings dropped.
file(STRINGS ${IN} lines)
set(out "")
foreach(line IN LISTS lines)
    string(REGEX REPLACE ";.*$" "" line "${line}")
    string(REGEX REPLACE "=.*$" "" line "${line}")
    string(STRIP "${line}" line)
    if(NOT line STREQUAL "")
        string(APPEND out "${line}\n")
    endif()
endforeach()
file(WRITE ${OUT} "${out}")
