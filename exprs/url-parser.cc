// Copyright (c) the Orvex developers.

#include "exprs/url-parser.h"

#include <cstring>

#include "runtime/string-search.h"

namespace orvex {

namespace {

// Built at start-up and only read afterwards, by any number of threads.
const StringValue kAuthority("AUTHORITY");
const StringValue kFile("FILE");
const StringValue kHost("HOST");
const StringValue kPath("PATH");
const StringValue kProtocol("PROTOCOL");
const StringValue kQuery("QUERY");
const StringValue kRef("REF");
const StringValue kUserinfo("USERINFO");

const StringValue kProtocolEnd("://");
const StringValue kAt("@");
const StringValue kSlash("/");
const StringValue kColon(":");
const StringValue kQuestion("?");
const StringValue kHash("#");

// Each search is built from the address of a delimiter above. Objects in one file are constructed
// in order of definition, so these must stay below the delimiters.
const StringSearch kProtocolSearch(&kProtocolEnd);
const StringSearch kAtSearch(&kAt);
const StringSearch kSlashSearch(&kSlash);
const StringSearch kColonSearch(&kColon);
const StringSearch kQuestionSearch(&kQuestion);
const StringSearch kHashSearch(&kHash);

// 's' up to the first match of 'delim', or whole when there is none.
StringValue CutAt(const StringValue& s, const StringSearch& delim) {
  const int found = delim.Search(&s);
  return found < 0 ? s : StringValue(s.ptr, found);
}

// 's' after the first match of the one-byte 'delim'; false when absent.
bool After(const StringValue& s, const StringSearch& delim, StringValue* after) {
  const int found = delim.Search(&s);
  // 'after' is left as it was, which the HOST case relies on when a URL has no "@".
  if (found < 0) return false;
  *after = s.Substring(found + 1);
  return true;
}

}  // namespace

UrlParser::UrlPart UrlParser::GetUrlPart(const StringValue* part) {
  // Without this test the switch would read the first byte of an empty name.
  if (part->len == 0) return INVALID;
  const StringValue* name;
  UrlPart result;
  // The first byte picks a single candidate, so one full comparison at the end decides the answer.
  switch (part->ptr[0]) {
    case 'A': name = &kAuthority; result = AUTHORITY; break;
    case 'F': name = &kFile; result = FILE; break;
    case 'H': name = &kHost; result = HOST; break;
    case 'P':
      // PATH and PROTOCOL share their first letter. A lone "P" falls to PROTOCOL and then fails
      // the comparison.
      if (part->len > 1 && part->ptr[1] == 'A') {
        name = &kPath;
        result = PATH;
      } else {
        name = &kProtocol;
        result = PROTOCOL;
      }
      break;
    case 'Q': name = &kQuery; result = QUERY; break;
    case 'R': name = &kRef; result = REF; break;
    case 'U': name = &kUserinfo; result = USERINFO; break;
    default: return INVALID;
  }
  return part->Eq(*name) ? result : INVALID;
}

bool UrlParser::ParseUrl(const StringValue* url, UrlPart part, StringValue* result) {
  *result = StringValue();
  const StringValue trimmed = url->Trim();
  const int protocol_end = kProtocolSearch.Search(&trimmed);
  if (protocol_end < 0) return false;
  const StringValue rest = trimmed.Substring(protocol_end + kProtocolEnd.len);

  switch (part) {
    case PROTOCOL:
      *result = StringValue(trimmed.ptr, protocol_end);
      return true;
    case AUTHORITY:
      *result = CutAt(rest, kSlashSearch);
      return true;
    case HOST: {
      // The first "@" anywhere in the rest, even one in the path.
      StringValue host = rest;
      After(rest, kAtSearch, &host);
      // Each cut shortens what the last one left: "store:8080/a?x=1" becomes "store:8080/a", then
      // "store:8080", then "store". A "#" does not end the host.
      host = CutAt(host, kQuestionSearch);
      host = CutAt(host, kSlashSearch);
      *result = CutAt(host, kColonSearch);
      return true;
    }
    case PATH:
    case FILE: {
      const int slash = kSlashSearch.Search(&rest);
      // The result was reset to empty at the top, so a URL without a path is reported as found
      // with empty text.
      if (slash < 0) return true;
      const StringValue path = rest.Substring(slash);
      // FILE keeps the query and ends at the first "#". PATH ends at the first "?" if there is
      // one, even behind a "#", and at the "#" only otherwise.
      if (part == FILE) {
        *result = CutAt(path, kHashSearch);
      } else if (kQuestionSearch.Search(&path) >= 0) {
        *result = CutAt(path, kQuestionSearch);
      } else {
        *result = CutAt(path, kHashSearch);
      }
      return true;
    }
    case QUERY: {
      StringValue query;
      if (!After(rest, kQuestionSearch, &query)) return false;
      *result = CutAt(query, kHashSearch);
      return true;
    }
    case REF:
      return After(rest, kHashSearch, result);
    case USERINFO: {
      // The same first "@" that HOST skips past, so the two parts meet at that byte.
      const int at = kAtSearch.Search(&rest);
      if (at < 0) return false;
      *result = StringValue(rest.ptr, at);
      return true;
    }
    case INVALID:
      return false;
  }
  return false;
}

bool UrlParser::ParseUrlKey(const StringValue* url, UrlPart part, const StringValue* key,
                            StringValue* result) {
  *result = StringValue();
  if (part != QUERY) return false;
  StringValue remaining = url->Trim();
  const StringSearch key_search(key);
  while (remaining.len > 0) {
    const int found = key_search.Search(&remaining);
    if (found < 0) return false;
    // Looks one byte back, which needs found > 0. A match at the very start of the remaining text
    // has no separator in view and is passed over.
    const bool after_separator =
        found > 0 && (remaining.ptr[found - 1] == '?' || remaining.ptr[found - 1] == '&');
    // Moves past the match, so the first remaining byte is the one right after the key.
    remaining = remaining.Substring(found + key->len);
    if (!after_separator) continue;
    if (remaining.len == 0) return false;
    if (remaining.ptr[0] != '=') continue;
    // Starts behind the "=". For "=v&a=1" it stops at 2, giving the one byte "v"; for a lone "="
    // it stays at 1 and the value is empty.
    int end = 1;
    while (end < remaining.len && remaining.ptr[end] != '&' && remaining.ptr[end] != '#') ++end;
    *result = StringValue(remaining.ptr + 1, end - 1);
    return true;
  }
  return false;
}

}  // namespace orvex
