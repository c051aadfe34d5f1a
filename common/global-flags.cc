// Copyright (c) the Orvex developers.
//
// Flags every daemon has, whatever it runs. Readers DECLARE_ them.

#include <gflags/gflags.h>

// Defines gflags variables at namespace scope, so each registers itself before main and holds the
// default given here until the command line is parsed. A flag name must be unique in the whole
// program, so a second definition elsewhere clashes with this one.
DEFINE_string(hostname, "", "Hostname to use for this daemon, also used as part of the "
    "Kerberos principal, if enabled. If not set, the system default will be used");
DEFINE_int32(be_port, 22000, "port on which OrvexInternalService is exported");
DEFINE_string(principal, "", "Kerberos principal. If set, both client and backend network"
    "connections will use Kerberos encryption and authentication.");
DEFINE_string(be_principal, "", "Kerberos principal for backend network connections only,"
    "overriding --principal if set.");
DEFINE_string(keytab_file, "", "Absolute path to Kerberos keytab file");
// A string because the value carries its unit: "80%" is a share of physical memory, while a bare
// 80 would mean 80 bytes.
DEFINE_string(mem_limit, "80%", "Process memory limit specified as number of bytes "
    "('<int>[bB]?'), megabytes ('<float>[mM]'), gigabytes ('<float>[gG]'), or percentage of "
    "the physical memory ('<int>%'). Defaults to bytes if no unit is given");
DEFINE_bool(enable_process_lifetime_heap_profiling, false, "(Advanced) Enables heap "
    "profiling for the lifetime of the process. Profile output will be stored in the "
    "directory specified by -heap_profile_dir. Enabling this option will disable the "
    "on-demand/remote server profile handlers.");
DEFINE_string(heap_profile_dir, "", "Output directory to store heap profiles. If not set "
    " profiles are stored in the current working directory.");
// On by default; gflags also accepts --noabort_on_config_error to turn it off.
DEFINE_bool(abort_on_config_error, true, "Abort Orvex startup if there are improper "
    "configs or running on unsupported hardware.");
// With x, the INFO log is found at <log_dir>/x.INFO; left unset, the program's name stands in
// place of x.
DEFINE_string(log_filename, "", "Prefix of log filename - full path is "
    "<log_dir>/<log_filename>.[INFO|WARN|ERROR|FATAL]");
DEFINE_int32(num_cores, 0, "(Advanced) If > 0, it sets the number of cores available to "
    "Orvex. Setting it to 0 means Orvex will use all available cores on the machine "
    "according to /proc/cpuinfo.");
