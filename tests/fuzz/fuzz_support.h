// What the fuzz targets share: a stand-in for err that returns to the
// target instead of ending the process, an exact-size copy of the input,
// and a run with standard output caught.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

// Runs call with standard output caught in *output and err's landing set
// (so that an err in it returns here); whether call ended in err.
template <typename Call>
bool t_run_caught(Call call, std::string *output)
{
	char *caught = nullptr;
	std::size_t caught_size = 0;
	FILE *console = stdout;
	stdout = open_memstream(&caught, &caught_size);
	if (stdout == nullptr)
		abort();
	std::jmp_buf landing;
	err_landing = &landing;
	const bool ended = setjmp(landing) != 0;
	if (!ended)
		call();
	err_landing = nullptr;
	fclose(stdout);
	stdout = console;
	output->assign(caught, caught_size);
	free(caught);
	return ended;
}
