// libcurl, loaded when the first outgoing call is made rather than when the
// program starts: the library and the twenty-odd libraries it pulls in
// (TLS, Kerberos, LDAP, SSH, ...) cost about 10 ms of every start, and most
// starts of the desktop client make no outgoing call for a while.
//
// Code reaches libcurl only through this table; linking libcurl directly
// would put it back on the start path. Only the HTTP client and the mail
// login probe (src/domains/hr/mail/login.cpp) include this
// header (it brings in <curl/curl.h>).
#pragma once
#include <curl/curl.h>

namespace korvana::core {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;  // variadic: pass the value with its curl type
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_mime_init) mime_init;
  decltype(&::curl_mime_free) mime_free;
  decltype(&::curl_mime_addpart) mime_addpart;
  decltype(&::curl_mime_name) mime_name;
  decltype(&::curl_mime_data) mime_data;
  decltype(&::curl_mime_filedata) mime_filedata;
  decltype(&::curl_mime_filename) mime_filename;
  decltype(&::curl_mime_type) mime_type;
};

// Loads libcurl once (thread-safe) and runs its global initialisation.
// Throws std::runtime_error naming the library and the loader's error when
// it cannot be loaded or lacks a function.
const CurlLibrary& curl_library();

}  // namespace korvana::core
