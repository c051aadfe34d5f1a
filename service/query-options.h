// Copyright (c) the Orvex developers.
//
// Query options as text and back: the "key=value" lists of the
// default_query_options flag, of a HiveServer2 session's configuration and
// statement overlay and of a Quendle query's configuration, turned into
// TQueryOptions fields; and every option rendered as name -> text.
//
// Thrift marks an optional field that has an IDL default as set when the
// structure is constructed, so twenty of the options count as set from the
// start; setting an option here marks it too.

#ifndef ORVEX_SERVICE_QUERY_OPTIONS_H
#define ORVEX_SERVICE_QUERY_OPTIONS_H

#include <map>
#include <string>

#include <gflags/gflags_declare.h>

#include "common/status.h"

DECLARE_bool(allow_client_debug_actions);

namespace orvex {

class TQueryOptions;

// Who gives the options: the daemon's own configuration (its flag) or a
// client. Only clients can be refused DEBUG_ACTION
// (--allow_client_debug_actions).
enum class QueryOptionSource { DAEMON_CONFIG, CLIENT };

// A comma-separated list of key=value pairs, each piece trimmed, empty
// pieces skipped. Options set before an error stay set.
Status ParseQueryOptions(const std::string& options, TQueryOptions* query_options,
                         QueryOptionSource source = QueryOptionSource::CLIENT);

// Sets the option 'key' (any case) from 'value' and marks it; on an error
// the option is left as it was.
Status SetQueryOptions(const std::string& key, const std::string& value,
                       TQueryOptions* query_options,
                       QueryOptionSource source = QueryOptionSource::CLIENT);

// The option's number in TOrvexQueryOptions, -1 for an unknown name.
int GetQueryOption(const std::string& key);

// Every option under its upper-case name, rendered so that SetQueryOptions
// reads it back to the same value, whether it is marked or not.
void TQueryOptionsToMap(const TQueryOptions& query_options,
                        std::map<std::string, std::string>* configuration);

}  // namespace orvex

#endif
