// Copyright (c) the Orvex developers.
//
// The query daemon's debug pages. Every value that reaches a page from
// outside (statements, user and database names from clients, catalog names
// from the catalog topic, backend host names from the membership topic) is
// written escaped for HTML, and URL-encoded inside links, so no such value
// can add markup. A page holds one of the server's locks only while it
// copies what that lock guards, and never waits for a query's own lock
// (held across planning and fetching).

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <thrift/protocol/TDebugProtocol.h>

#include "catalog/catalog.h"
#include "generated/Frontend_types.h"
#include "runtime/exec-env.h"
#include "runtime/timestamp-value.h"
#include "service/frontend.h"
#include "service/orvex-server.h"
#include "service/query-exec-state.h"
#include "util/debug-util.h"
#include "util/network-util.h"
#include "util/url-coding.h"
#include "util/webserver.h"

namespace orvex {

namespace {

// Text inside an element or a quoted attribute (the single quote too,
// since the pages quote attributes with it).
std::string Html(const std::string& text) {
  std::string result;
  EscapeForHtml(text, &result);
  return result;
}

// A value inside an href: percent-encoded (which leaves nothing for HTML
// to read).
std::string Url(const std::string& text) {
  std::string out;
  UrlEncode(text, &out, false);
  return out;
}

// Returns false both when "query_id" is absent and when ParseId rejects its text. Callers answer
// the two cases alike and return before they use `id`.
bool QueryIdFromArgs(const Webserver::ArgumentMap& args, TUniqueId* id) {
  auto it = args.find("query_id");
  if (it == args.end()) return false;
  return ParseId(it->second, id);
}

// One row of the query tables, live or archived. A live query whose lock
// was busy ('busy': planning or a fetch under way) shows only the fields
// that need no lock.
void RenderRow(const OrvexServer::QueryStateRecord& record, bool busy, bool render_end_time,
               const std::string* cancel_token, std::stringstream* output) {
  // The two optional cells must agree with RenderQueryTableHead. A live row passes render_end_time
  // false and a token, an archived row passes true and no token, so either kind of row has ten
  // cells under ten headings. A cell added here needs its heading there, at the same place.
  std::stringstream& out = *output;
  out << "<tr>";
  out << "<td>" << Html(record.effective_user) << "</td>";
  out << "<td>" << Html(record.default_db) << "</td>";
  out << "<td>" << Html(record.stmt) << "</td>";
  // `busy` has to be tested here because a busy record's stmt_type was not filled in from the
  // query. Printing it would show a statement type that nobody read.
  out << "<td>" << (busy ? "N/A" : PrintTStmtType(record.stmt_type)) << "</td>";
  out << "<td>" << record.start_time.DebugString() << "</td>";
  if (render_end_time) out << "<td>" << record.end_time.DebugString() << "</td>";
  out << "<td>";
  if (busy || !record.has_coord) {
    out << "N/A";
  } else {
    // A coordinator may have no fragments, and the test for zero keeps the division from failing.
    // Multiplying before dividing keeps the integer result meaningful: 7 of 9 gives 700 / 9 = 77,
    // while 7 / 9 first would give 0.
    int64_t percent = record.total_fragments == 0
        ? 0
        : 100 * record.num_complete_fragments / record.total_fragments;
    // The percentage is padded to four characters, so 7 of 9 reads "7 / 9 (  77%)". setw applies
    // to the next value written and then resets, so it must stay directly before `percent`.
    out << record.num_complete_fragments << " / " << record.total_fragments << " ("
        << std::setw(4) << percent << "%)";
  }
  out << "</td>";
  // The state is shown for a busy query too, since the page reads it without the query's lock. It
  // may therefore be newer or older than the other cells of the row.
  out << "<td>" << EnumName(quendle::_QueryState_VALUES_TO_NAMES, record.query_state)
      << "</td>";
  out << "<td>";
  if (busy) {
    out << "N/A";
  } else {
    out << record.num_rows_fetched;
  }
  out << "</td>";
  const std::string id = PrintId(record.id);
  out << "<td><a href='/query_profile?query_id=" << Url(id) << "'>Profile</a></td>";
  // A null token means that the row has no Cancel link, as for archived queries. For a live query
  // the link carries the token that CancelQueryPathHandler compares with cancel_token_.
  if (cancel_token != nullptr) {
    out << "<td><a href='/cancel_query?query_id=" << Url(id) << "&token=" << Url(*cancel_token)
        << "'>Cancel</a></td>";
  }
  out << "</tr>\n";
}

// Opens the table and writes its heading row. The caller writes the rows and the closing table
// tag. `archived` swaps the last column for another: "End Time" appears after "Start Time" for the
// archive, "Action" at the end for live queries.
void RenderQueryTableHead(bool archived, std::stringstream* output) {
  std::stringstream& out = *output;
  out << "<table class='table table-hover table-border'><tr>"
      << "<th>User</th>\n<th>Default Db</th>\n<th>Statement</th>\n<th>Query Type</th>\n"
      << "<th>Start Time</th>\n";
  if (archived) out << "<th>End Time</th>\n";
  out << "<th>Backend Progress</th>\n<th>State</th>\n<th># rows fetched</th>\n"
      << "<th>Profile</th>\n";
  if (!archived) out << "<th>Action</th>\n";
  out << "</tr>";
}

}  // namespace

void OrvexServer::RegisterWebserverCallbacks(Webserver* webserver) {
  // A null web server ends the process here, before a handler is registered.
  CHECK(webserver != nullptr);
  // Turns a member function into the callback that the web server takes. The callback holds `this`
  // as a plain pointer, so the server object must live for as long as a page can be requested.
  auto bind = [this](void (OrvexServer::*handler)(const PageArgs&, std::stringstream*)) {
    return [this, handler](const Webserver::ArgumentMap& args, std::stringstream* output) {
      (this->*handler)(args, output);
    };
  };
  webserver->RegisterPathHandler("/varz", bind(&OrvexServer::RenderHadoopConfigs), true, true);
  webserver->RegisterPathHandler("/queries", bind(&OrvexServer::QueryStatePathHandler), true,
                                 true);
  webserver->RegisterPathHandler("/sessions", bind(&OrvexServer::SessionPathHandler), true,
                                 true);
  webserver->RegisterPathHandler("/catalog", bind(&OrvexServer::CatalogPathHandler), true,
                                 true);
  webserver->RegisterPathHandler("/catalog_objects",
                                 bind(&OrvexServer::CatalogObjectsPathHandler), false, false);
  webserver->RegisterPathHandler("/query_profile", bind(&OrvexServer::QueryProfilePathHandler),
                                 true, false);
  webserver->RegisterPathHandler("/cancel_query", bind(&OrvexServer::CancelQueryPathHandler),
                                 true, false);
  webserver->RegisterPathHandler("/query_profile_encoded",
                                 bind(&OrvexServer::QueryProfileEncodedPathHandler), false,
                                 false);
  webserver->RegisterPathHandler("/inflight_query_ids",
                                 bind(&OrvexServer::InflightQueryIdsPathHandler), false, false);
}

void OrvexServer::RenderHadoopConfigs(const PageArgs& args, std::stringstream* output) {
  // The frontend writes the page into `output` itself. Here, as in the other handlers that look
  // for "raw", the presence of the argument decides and its value is ignored: "raw=false" also
  // counts as raw.
  exec_env_->frontend()->RenderHadoopConfigs(args.count("raw") > 0, output).IgnoreError();
}

void OrvexServer::QueryStatePathHandler(const PageArgs& args, std::stringstream* output) {
  std::stringstream& out = *output;
  out << "<h2>Queries</h2>";
  out << "This page lists all running queries, plus any completed queries that "
      << "are archived in memory. The size of that archive is controlled with the"
      << " --query_log_size command line parameter.";

  // The shared states only, under the registry's lock; each row is read
  // afterwards, and without waiting for a query's own lock.
  std::vector<std::shared_ptr<QueryExecState>> queries;
  {
    // Copying the shared pointers keeps each query state alive after the lock is released, even if
    // the query is unregistered before its row is read. The loop over the copies can then run
    // without holding up queries that start or end.
    std::lock_guard<std::mutex> l(query_map_lock_);
    queries.reserve(query_map_.size());
    for (const auto& entry : query_map_) queries.push_back(entry.second);
  }
  std::vector<std::pair<QueryStateRecord, bool>> rows;
  rows.reserve(queries.size());
  for (const std::shared_ptr<QueryExecState>& query : queries) {
    // The fields copied first are those that need no lock of the query. The others come from
    // TryGetPageFields, which fails instead of waiting when that lock is taken. The record then
    // keeps its initial values for them, and the flag stored beside it makes RenderRow print "N/A"
    // in their place.
    QueryStateRecord record;
    record.id = query->query_id();
    record.effective_user = query->effective_user();
    record.default_db = query->default_db();
    record.stmt = query->sql_stmt();
    record.start_time = query->start_time();
    record.query_state = query->query_state();
    QueryExecState::PageFields fields;
    const bool busy = !query->TryGetPageFields(&fields);
    if (!busy) {
      record.stmt_type = fields.stmt_type;
      record.has_coord = fields.has_coord;
      record.num_complete_fragments = fields.progress_done;
      record.total_fragments = fields.progress_total;
      record.num_rows_fetched = fields.num_rows_fetched;
    }
    rows.emplace_back(std::move(record), busy);
  }
  // The copies arrive in the order of the registry's map. QueryStateRecord doubles as its own
  // comparison object, so a default-constructed one is called on the two records. The busy flag
  // travels with its record and has no part in the order.
  std::sort(rows.begin(), rows.end(),
            [](const std::pair<QueryStateRecord, bool>& a,
               const std::pair<QueryStateRecord, bool>& b) {
              return QueryStateRecord()(a.first, b.first);
            });
  // Counts the copied rows and not the registry, which may have changed since, so the number
  // agrees with the table below it.
  out << "<h3>" << rows.size() << " queries in flight</h3>";
  RenderQueryTableHead(false, output);
  for (const auto& row : rows) RenderRow(row.first, row.second, false, &cancel_token_, output);
  out << "</table>";

  out << "<h3>Query Locations</h3>"
      << "<table class='table table-hover table-bordered'>"
      << "<tr><th>Location</th><th>Number of Fragments</th></tr>";
  {
    // This lock is taken after query_map_lock_ has been released, so the page does not hold both.
    // The two tables are separate snapshots, and a query that starts or ends in between can show
    // in one and not in the other.
    std::lock_guard<std::mutex> l(query_locations_lock_);
    for (const auto& location : query_locations_) {
      out << "<tr><td>" << Html(TNetworkAddressToString(location.first)) << "</td><td><b>"
          << location.second.size() << "</b></td></tr>";
    }
  }
  out << "</table>";

  // The flag has three cases. Zero ends the page here without an archive table, a positive number
  // is named as the limit in the heading, and a negative number stands for an archive without a
  // limit.
  if (FLAGS_query_log_size == 0) {
    out << "<h3>No queries archived in memory (--query_log_size is 0)</h3>";
    return;
  }
  if (FLAGS_query_log_size > 0) {
    out << "<h3>Last " << FLAGS_query_log_size << " Completed Queries</h3>";
  } else {
    out << "<h3>All Completed Queries</h3>";
  }
  RenderQueryTableHead(true, output);
  for (const QueryStateRecord& record : GetQueryLog(true)) {
    // An archived record is complete, so `busy` is false and its type, progress and row count are
    // printed as stored.
    RenderRow(record, false, true, nullptr, output);
  }
  out << "</table>";
}

void OrvexServer::SessionPathHandler(const PageArgs& args, std::stringstream* output) {
  std::stringstream& out = *output;
  out << "<h2>Sessions</h2>";
  // Held to the end of the method, because the loop refers to the sessions through the map without
  // taking shares in them. Each session's own lock is taken inside it. Code that needs both locks
  // has to take them in this order, or the two threads can wait for each other.
  std::lock_guard<std::mutex> l(session_map_lock_);
  out << "There are " << session_map_.size() << " active sessions.";
  out << "<table class='table table-bordered table-hover'>"
      << "<tr><th>Session Type</th>" << "<th>Open Queries</th>" << "<th>User</th>"
      << "<th>Delegated User</th>" << "<th>Session ID</th>" << "<th>Network Address</th>"
      << "<th>Default Database</th>" << "<th>Start Time</th>" << "<th>Last Accessed</th>"
      << "<th>Expired</th>" << "<th>Closed</th>" << "<th>Ref count</th>" << "</tr>";
  for (const auto& entry : session_map_) {
    SessionState& session = *entry.second;
    std::lock_guard<std::mutex> session_lock(session.lock);
    // The session's lock covers the whole row, so its cells show one moment. last_accessed_ms
    // counts milliseconds while TimestampValue is given seconds, so the division drops the
    // fraction: 2000999 prints as second 2000.
    out << "<tr><td>" << PrintTSessionType(session.session_type) << "</td>"
        << "<td>" << session.inflight_queries.size() << "</td>"
        << "<td>" << Html(session.connected_user) << "</td>"
        << "<td>" << Html(session.do_as_user) << "</td>"
        << "<td>" << PrintId(entry.first) << "</td>"
        << "<td>" << Html(TNetworkAddressToString(session.network_address)) << "</td>"
        << "<td>" << Html(session.database) << "</td>"
        << "<td>" << session.start_time.DebugString() << "</td>"
        << "<td>" << TimestampValue(session.last_accessed_ms / 1000).DebugString() << "</td>"
        << "<td>" << (session.expired ? "true" : "false") << "</td>"
        << "<td>" << (session.closed ? "true" : "false") << "</td>"
        << "<td>" << session.ref_count << "</td></tr>";
  }
  out << "</table>";
}

void OrvexServer::CatalogPathHandler(const PageArgs& args, std::stringstream* output) {
  std::stringstream& out = *output;
  TGetDbsResult get_dbs_result;
  Status status = exec_env_->frontend()->GetDbNames(nullptr, nullptr, &get_dbs_result);
  if (!status.ok()) {
    // The error text is escaped for the HTML page and left as it is for the raw one, as is done
    // for the names further down.
    out << "Error: " << (args.count("raw") > 0 ? status.GetErrorMsg() : Html(status.GetErrorMsg()));
    return;
  }
  const std::vector<std::string>& dbs = get_dbs_result.dbs;
  // The raw form is a complete page of its own and returns before any markup is written. A change
  // to what the catalog page lists has to be made in both branches.
  if (args.count("raw") > 0) {
    out << "Catalog" << "\n\n" << "List of databases:" << "\n";
    // The line break goes before every name except the first, so two databases give "default", a
    // break and "sales", with none left over at the end.
    for (size_t i = 0; i < dbs.size(); ++i) out << (i > 0 ? "\n" : "") << dbs[i];
    out << "\n\n";
    for (const std::string& db : dbs) {
      TGetTablesResult tables;
      Status table_status = exec_env_->frontend()->GetTableNames(db, nullptr, nullptr, &tables);
      // A database whose tables can't be listed puts its error in the page, and the loop goes on
      // with the next one.
      if (!table_status.ok()) {
        out << "Error: " << table_status.GetErrorMsg();
        continue;
      }
      out << db << " contains " << tables.tables.size() << " tables" << "\n";
      for (const std::string& table : tables.tables) out << "- " << table << "\n";
      out << "\n\n";
    }
    return;
  }
  out << "<h2>Catalog</h2>";
  out << "[ ";
  for (size_t i = 0; i < dbs.size(); ++i) {
    if (i > 0) out << " | ";
    // The link jumps to the element further down whose id is written with the same Url() call. The
    // two encodings have to be changed together, or the jump finds no target.
    out << "<a href='#" << Url(dbs[i]) << "'>" << Html(dbs[i]) << "</a>";
  }
  out << " ] ";
  for (const std::string& db : dbs) {
    // One element serves twice: its id is the target of the list at the top, and its href opens
    // the database's own catalog object page.
    out << "<a href='catalog_objects?object_type=DATABASE&object_name=" << Url(db) << "' id='"
        << Url(db) << "'><h3>" << Html(db) << "</h3></a>";
    TGetTablesResult tables;
    Status table_status = exec_env_->frontend()->GetTableNames(db, nullptr, nullptr, &tables);
    // The heading is already written at this point, so the error appears under its database.
    // Leaving before the list is opened means there is no list to close.
    if (!table_status.ok()) {
      out << "Error: " << Html(table_status.GetErrorMsg());
      continue;
    }
    out << "<p>" << Html(db) << " contains <b>" << tables.tables.size() << "</b> tables</p>";
    out << "<ul>";
    for (const std::string& table : tables.tables) {
      // The object name is the database and the table joined by a dot, such as "sales.a". The two
      // parts are encoded separately and the dot is written between them as it is.
      out << "<li>" << "<a href='catalog_objects?object_type=TABLE&object_name=" << Url(db)
          << "." << Url(table) << "'>" << Html(table) << "</a>" << "</li>";
    }
    out << "</ul>";
  }
}

void OrvexServer::CatalogObjectsPathHandler(const PageArgs& args, std::stringstream* output) {
  std::stringstream& out = *output;
  auto type_arg = args.find("object_type");
  auto name_arg = args.find("object_name");
  if (type_arg == args.end() || name_arg == args.end()) {
    out << "Please specify values for the object_type and object_name parameters.";
    return;
  }
  const bool raw = args.count("raw") > 0;
  // Plain text, but a browser may still read it as HTML: the names in it
  // come from the catalog topic.
  auto text = [raw](const std::string& s) { return raw ? s : Html(s); };
  // `request` merely names the object, built from the two arguments. The frontend fills `result`
  // with the object itself. A type and name that can't be turned into a request end the page
  // before the frontend is asked.
  TCatalogObject request;
  Status status = TCatalogObjectFromObjectName(TCatalogObjectTypeFromName(type_arg->second),
                                               name_arg->second, &request);
  if (!status.ok()) {
    out << text(status.GetErrorMsg());
    return;
  }
  TCatalogObject result;
  status = exec_env_->frontend()->GetCatalogObject(request, &result);
  if (!status.ok()) {
    out << text(status.GetErrorMsg());
    return;
  }
  if (!raw) out << "<pre>";
  // The whole dump is escaped in one go, after Thrift has formatted it, so names nested at any
  // depth of the object are covered.
  out << text(apache::thrift::ThriftDebugString(result));
  if (!raw) out << "</pre>";
}

void OrvexServer::QueryProfilePathHandler(const PageArgs& args, std::stringstream* output) {
  TUniqueId query_id;
  if (!QueryIdFromArgs(args, &query_id)) {
    *output << "Invalid query id";
    return;
  }
  // The profile is collected in a stream of its own, since it has to be escaped as a whole before
  // it reaches the page. If the call fails, whatever it may have written is dropped and the error
  // text takes its place.
  std::stringstream profile;
  Status status = GetRuntimeProfileStr(query_id, false, &profile);
  const std::string text = status.ok() ? profile.str() : status.GetErrorMsg();
  if (args.count("raw") > 0) {
    *output << text;
    return;
  }
  *output << "<pre>" << Html(text) << "</pre>";
}

void OrvexServer::QueryProfileEncodedPathHandler(const PageArgs& args,
                                                 std::stringstream* output) {
  TUniqueId query_id;
  if (!QueryIdFromArgs(args, &query_id)) {
    *output << "Invalid query id";
    return;
  }
  // Differs from QueryProfilePathHandler in passing true, which asks for the encoded form, and in
  // adding no markup around it. The separate stream again keeps a failed call's output apart from
  // the error text.
  std::stringstream profile;
  Status status = GetRuntimeProfileStr(query_id, true, &profile);
  *output << (status.ok() ? profile.str() : status.GetErrorMsg());
}

void OrvexServer::CancelQueryPathHandler(const PageArgs& args, std::stringstream* output) {
  TUniqueId query_id;
  if (!QueryIdFromArgs(args, &query_id)) {
    *output << "Invalid query id";
    return;
  }
  // A plain GET cancels: only a link of "/queries", which carries the
  // token, may do so, not a request another site makes a browser send.
  auto token = args.find("token");
  // A missing token and a wrong one get the same answer. The check comes before UnregisterQuery,
  // so a refused request leaves the query running.
  if (token == args.end() || token->second != cancel_token_) {
    *output << "Invalid or missing token";
    return;
  }
  // Handed to UnregisterQuery as the reason for the cancellation, which tells it apart from a
  // query that ended in another way. A false result is reported as a query that was not found, for
  // example one that ended after the "/queries" page was drawn.
  Status cause(StatusCode::INTERNAL_ERROR, "Cancelled from Orvex's debug web interface");
  if (UnregisterQuery(query_id, &cause)) {
    *output << "Query cancellation successful";
  } else {
    *output << "Error cancelling query: " << PrintId(query_id) << " not found";
  }
}

void OrvexServer::InflightQueryIdsPathHandler(const PageArgs& args, std::stringstream* output) {
  // The ids are the keys of the registry, so this page needs neither the query states nor their
  // locks. It writes one id per line, and nothing at all when no query is registered.
  std::lock_guard<std::mutex> l(query_map_lock_);
  for (const auto& entry : query_map_) *output << PrintId(entry.first) << "\n";
}

}  // namespace orvex
