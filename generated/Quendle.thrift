// The Quendle client protocol: statements submitted as text, rows fetched as
// delimited lines. A wire contract shared with its clients: field ids and
// types must not change.

include "hive_metastore.thrift"

namespace cpp quendle
namespace java com.halvane.quendle.api
namespace py quendle

// A query's state only moves to a later value: the order matters.
enum QueryState {
  CREATED = 0,
  INITIALIZED = 1,
  COMPILED = 2,
  RUNNING = 3,
  FINISHED = 4,
  EXCEPTION = 5
}

// Field 2 was never declared; one on the wire is skipped.
struct Query {
  1: string query
  3: list<string> configuration
  4: string hadoop_user
}

struct QueryHandle {
  1: string id
  2: string log_context
}

struct QueryExplanation {
  1: string textual
}

struct Results {
  1: bool ready
  2: list<string> columns
  3: list<string> data
  4: i64 start_row
  5: bool has_more
}

struct ResultsMetadata {
  1: hive_metastore.Schema schema
  2: string table_dir
  3: string in_tablename
  4: string delim
}

exception QuendleException {
  1: string message
  2: string log_context
  3: QueryHandle handle
  4: optional i32 errorCode = 0
  5: optional string SQLState = "     "
}

exception QueryNotFoundException {
}

struct ConfigVariable {
  1: string key
  2: string value
  3: string description
}

service QuendleService {
  QueryHandle query(1: Query query) throws (1: QuendleException error)
  QueryHandle executeAndWait(1: Query query, 2: string clientCtx)
      throws (1: QuendleException error)
  QueryExplanation explain(1: Query query) throws (1: QuendleException error)
  Results fetch(1: QueryHandle query_id, 2: bool start_over, 3: i32 fetch_size = -1)
      throws (1: QueryNotFoundException error, 2: QuendleException error2)
  QueryState get_state(1: QueryHandle handle) throws (1: QueryNotFoundException error)
  ResultsMetadata get_results_metadata(1: QueryHandle handle)
      throws (1: QueryNotFoundException error)
  string echo(1: string s)
  string dump_config()
  string get_log(1: string context) throws (1: QueryNotFoundException error)
  list<ConfigVariable> get_default_configuration(1: bool include_hadoop)
  void close(1: QueryHandle handle)
      throws (1: QueryNotFoundException error, 2: QuendleException error2)
  void clean(1: string log_context)
}
