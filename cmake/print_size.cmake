# cmake -DFILE=<path> -DARCH=<processor> -P print_size.cmake: prints the size of the stripped agent.
file(SIZE ${FILE} size)
math(EXPR kib "(${size} + 1023) / 1024")
message("tovra (${ARCH}) stripped: ${size} bytes (${kib} KiB)")
