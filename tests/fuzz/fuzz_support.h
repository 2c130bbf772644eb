// What the fuzz targets share: a stand-in for err that returns to the
// target instead of ending the process, and an exact-size copy of the input.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// In targets built without start-up (fuzz_support.cpp stands in for it):
// set by a target around a call that may end in err; err jumps there with
// the message kept in err_message. Without a landing, err aborts, which the
// fuzzer reports as a crash.
extern std::jmp_buf *err_landing;
extern const char *err_message;

// A heap copy of bytes [0, size) with a zero byte after them, in a block of
// exactly size + 1 bytes, so that AddressSanitizer sees any read past it.
inline char *t_terminated_copy(const std::uint8_t *data, std::size_t size)
{
	char *copy = static_cast<char *>(malloc(size + 1));
	if (size > 0)
		memcpy(copy, data, size);
	copy[size] = '\0';
	return copy;
}
