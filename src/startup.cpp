// Start-up and command line: chooses the form from the argument count,
// answers help and version requests, runs the set-up steps in their fixed
// order, starts the workers and the status reporter and hands the main
// thread to the console.
#include "orvelin.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>

// The character that decides the command form: the first one, or the second
// when the first is a single "-" or "/".
char command_letter(const char *argument)
{
	if (argument[0] == '-' || argument[0] == '/')
		return argument[1];
	return argument[0];
}

[[noreturn]] static void show_usage(const char *program)
{
	printf("using: %s <iface> <lport> <raddr> <rport> [laddr]\n", program);
	printf("   or: %s <command>\n", program);
	puts("commands: v=version");
	// The last line goes through err, which writes it and ends the process:
	// the usage text, like every answer of the command form, ends with status 1.
	err("          h=this help");
}

[[noreturn]] static void show_version(const char *)
{
	printf("%s\n", VERSION_TEXT);
	err("");
}

struct command_entry {
	const char *letters;
	void (*run)(const char *program);
};

static constexpr command_entry command_table[] = {
	{"?Hh", show_usage},
	{"Vv", show_version},
};

[[noreturn]] static void run_command(const char *program, const char *argument)
{
	const char letter = command_letter(argument);
	if (letter != '\0') {
		for (const command_entry &entry : command_table) {
			if (is_one_of(letter, entry.letters)) {
				entry.run(program);
				err("");  // not reached: every command ends the process
			}
		}
	}
	err("unknown command, try -h");
}

// The cores that the process may run on, as its affinity mask has them.
static int cores_available()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	if (sched_getaffinity(0, sizeof set, &set) != 0)
		return 1;
	return CPU_COUNT(&set);
}

[[noreturn]] static void run_tunnel(int argc, char **argv)
{
	g.worker_count = workers_wanted(getenv("ORVELIN_WORKERS"), cores_available());
	choose_flow_key();
	open_tunnel_link(argc, argv);
	open_interface_link(argv[1]);
	open_worker_sockets();
	open_status_file();
	init_rings();
	init_tunnel_buffers();
	lend_raw_sockets();
	arm_receives();
	puts("serving others");

	reset_counters();
	start_workers();
	console_loop();
}

int main(int argc, char **argv)
{
	// Line-buffered even on a pipe or a file, so that a log gets every line
	// as soon as it is complete.
	setvbuf(stdout, nullptr, _IOLBF, 0);

	// Linux hands a program started with an empty argument vector one empty
	// argument, so an empty name counts as no name at all.
	const bool named = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0';
	const char *program = named ? argv[0] : DEFAULT_PROGRAM_NAME;
	if (argc >= 5)
		run_tunnel(argc, argv);
	if (argc < 2)
		show_usage(program);
	run_command(program, argv[1]);
}
