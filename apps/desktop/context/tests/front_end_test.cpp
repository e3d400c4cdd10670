#include <gtest/gtest.h>

#include <filesystem>

#include "context/policy.hpp"
#include "support.hpp"

namespace {
namespace BV_UNITY_ID {

using namespace bv::context;
using bv::context::testing::brotli;
using bv::context::testing::read_fixture;
using bv::context::testing::RuntimeTables;

const char* kOrigin = "app://localhost";

std::string without_style_placeholders(std::string s) {
  const std::string attr = std::string(" nonce=\"") + std::string(kStyleNoncePlaceholder) + "\"";
  for (auto at = s.find(attr); at != std::string::npos; at = s.find(attr)) s.erase(at, attr.size());
  return s;
}

std::string header(const FrontEndResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "<none>";
}

FrontEndServer fixture_server() {
  return FrontEndServer(std::make_shared<EmbeddedFrontEnd>(fixture_front_end()),
                        built_in_configuration().security, kOrigin);
}

TEST(FileTable, EveryFileOfTheFolderIsFoundAndDecodesToItsBytes) {
  EmbeddedFrontEnd fe(fixture_front_end());
  std::size_t on_disk = 0;
  const auto root = std::filesystem::path(BV_TEST_SOURCE_DIR) / "fixture_dist";
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    ++on_disk;
    const std::string rel = std::filesystem::relative(e.path(), root).generic_string();
    auto bytes = fe.read_file("/" + rel);
    ASSERT_TRUE(bytes) << rel;
    if (rel.ends_with(".html")) {
      EXPECT_EQ(without_style_placeholders(*bytes), read_fixture(rel)) << rel;
    } else {
      EXPECT_EQ(*bytes, read_fixture(rel)) << rel;
    }
  }
  EXPECT_EQ(fe.entries().size(), on_disk);
  for (std::size_t slot = 0; slot < fe.entries().size(); ++slot)
    EXPECT_EQ(fe.tables().files.find(fe.entries()[slot].key), &fe.entries()[slot]);
  // Each stream's header declares a window of 2^22 bytes: a set bit, then 22 - 17 in three bits.
  for (const auto& e : fe.entries()) EXPECT_EQ(e.value[0] & 0x0f, 0x0b) << e.key;
  // Stored bytes are compressed, not the plain file.
  EXPECT_NE(fe.tables().files.find("/index.html")->value.size(), read_fixture("index.html").size());
}

TEST(FileTable, KeysThatNameNoFileMiss) {
  EmbeddedFrontEnd fe(fixture_front_end());
  for (std::string_view miss : {"/", "", "index.html", "/Index.html", "/help", "/help/", "/assets/", "/index.htm",
                                "/index.html/", "//index.html"})
    EXPECT_FALSE(fe.read_file(miss)) << miss;
}

TEST(Serving, AddressesResolveThroughTheFallbacks) {
  const auto server = fixture_server();
  struct Case {
    std::string_view address, marker, type;
  };
  const Case cases[] = {
      {"app://localhost", "Start page", "text/html"},
      {"app://localhost/", "Start page", "text/html"},
      {"app://localhost/help/", "Help index", "text/html"},
      {"app://localhost/help", "Help index", "text/html"},
      {"app://localhost/live", "Start page", "text/html"},
      {"app://localhost/live/compact", "Start page", "text/html"},
      {"app://localhost/assets/missing.js", "Start page", "text/html"},
      {"app://localhost/index.html?next=/home#top", "Start page", "text/html"},
      {"app://localhost/index.html%3Fx=1", "Start page", "text/html"},
      {"app://localhost/help%2Fsystem-requirements", "System requirements", "text/html"},
      {"app://localhost/help//", "Start page", "text/html"},
      {"app://localhost/Index.html", "Start page", "text/html"},
      {"app://localhost/404", "Not found", "text/html"},
      {"app://localhost/%zz%2", "Start page", "text/html"},
      {"app://localhost/%ff%fe", "Start page", "text/html"},
      {"https://example.com/help/", "Start page", "text/html"},
  };
  for (const auto& c : cases) {
    const FrontEndResponse r = server.serve_front_end(c.address);
    EXPECT_EQ(r.status, 200) << c.address;
    EXPECT_NE(r.body.find(c.marker), std::string::npos) << c.address;
    EXPECT_EQ(header(r, "Content-Type"), c.type) << c.address;
    EXPECT_NE(header(r, "Content-Security-Policy"), "<none>") << c.address;
    ASSERT_EQ(r.headers.size(), 3u);
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", kOrigin}));
    EXPECT_EQ(r.headers[1].first, "Content-Type");
    EXPECT_EQ(r.headers[2].first, "Content-Security-Policy");
  }
}

TEST(Serving, OtherFilesGoOutUnchangedWithTheirTypeAndNoPolicy) {
  const auto server = fixture_server();
  struct Case {
    std::string_view path, type;
  };
  const Case cases[] = {
      {"/assets/app-AbCd1234.js", "text/javascript"},  {"/sw.js", "text/javascript"},
      {"/assets/public-XyZ98765.css", "text/css"},     {"/icons/icon-192.png", "image/png"},
      {"/tour/ask-light.webp", "image/webp"},          {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/favicon.svg", "image/svg+xml"},               {"/sitemap.xml", "text/xml"},
      {"/audio/test-audio.wav", "audio/x-wav"},        {"/ocr/eng.traineddata.gz", "application/gzip"},
      {"/manifest.webmanifest", "text/html"},          {"/_headers", "text/html"},
      {"/robots.txt", "text/plain"},                   {"/.well-known/security.txt", "text/plain"},
  };
  for (const auto& c : cases) {
    const FrontEndResponse r = server.serve_front_end(std::string(kOrigin) + std::string(c.path));
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, read_fixture(std::string(c.path.substr(1)))) << c.path;
    EXPECT_EQ(header(r, "Content-Type"), c.type) << c.path;
    EXPECT_EQ(header(r, "Content-Security-Policy"), "<none>") << c.path;
  }
}

TEST(Serving, DamagedStreamsFallThroughAndAMissingStartPageIsAnError) {
  const std::string good_start = "<!doctype html><p>start</p>";
  std::string truncated = brotli(std::string(20000, 'x') + "tail");
  truncated.resize(truncated.size() / 2);
  RuntimeTables t({{"/index.html", brotli(good_start)},
                   {"/help/index.html", "\x1b\x00\xff garbage that is no brotli stream"},
                   {"/notes.txt", truncated},
                   {"/empty.txt", ""}});
  EmbeddedFrontEnd fe(t.tables);
  EXPECT_FALSE(fe.read_file("/help/index.html"));
  EXPECT_FALSE(fe.read_file("/notes.txt"));
  EXPECT_FALSE(fe.read_file("/empty.txt"));
  FrontEndServer server(std::make_shared<EmbeddedFrontEnd>(t.tables), built_in_configuration().security, kOrigin);
  for (std::string_view path : {"/help/", "/notes.txt", "/empty.txt"}) {
    const auto r = server.serve_front_end(std::string(kOrigin) + std::string(path));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, good_start) << path;
  }

  RuntimeTables broken({{"/index.html", "not brotli"}, {"/a.txt", brotli("a")}});
  FrontEndServer none(std::make_shared<EmbeddedFrontEnd>(broken.tables), built_in_configuration().security,
                      kOrigin);
  const auto r = none.serve_front_end("app://localhost/nothing/here/");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "asset not found: nothing/here");
  EXPECT_EQ(header(r, "Content-Type"), "text/plain");
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), kOrigin);
  EXPECT_EQ(none.serve_front_end("app://localhost/a.txt").body, "a");
}

TEST(Brotli, LargeStreamsDecodeAcrossManySteps) {
  std::string big;
  std::uint32_t x = 12345;
  for (int i = 0; i < 300000; ++i) {
    x = x * 1103515245u + 12345u;
    big.push_back(static_cast<char>('a' + (x >> 24) % 26));
  }
  const std::string stored = brotli(big);
  ASSERT_GT(stored.size(), 3u * 4096u);
  auto back = brotli_decode(bv::context::testing::as_stored(stored));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, big);
  const std::string cut = stored.substr(0, stored.size() - 1);
  EXPECT_FALSE(brotli_decode(bv::context::testing::as_stored(cut)));
}

TEST(ContentType, SniffedKindsWinOverExtensionsExceptForSvg) {
  struct Case {
    std::string_view body, path, type;
  };
  const Case cases[] = {
      {"<!DOCTYPE html><html>", "/x.js", "text/html"},
      {" \n\t<p>hi", "/x.css", "text/html"},
      {"<!-- note -->", "/x.txt", "text/html"},
      {"<pre>hi", "/x.txt", "text/plain"},
      {"<bx", "/x.json", "application/json"},
      {"\xef\xbb\xbf<?xml version", "/x", "text/xml"},
      {"#!/bin/sh", "/run.txt", "text/x-shellscript"},
      {"<html>", "/logo.svg", "image/svg+xml"},
      {"", "/a.JS", "text/html"},
      {"", "/a.mjs", "text/javascript"},
      {"", "/README", "text/html"},
      {"", "/data.bin", "application/octet-stream"},
      {"", "/x.jsonld", "application/ld+json"},
      {"", "/x.csv", "text/csv"},
      {"", "/x.styl", "text/css"},
      {"", "/x.mp4", "video/mp4"},
      {"", "/x.rtf", "application/rtf"},
      {"", "/x.ico", "image/vnd.microsoft.icon"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_of(c.body, c.path), c.type) << c.body << " " << c.path;
}

TEST(AddressText, PercentEscapesAndInvalidUtf8) {
  struct Case {
    std::string_view in, out;
  };
  const Case decode[] = {{"a%2Fb", "a/b"}, {"%", "%"}, {"%4", "%4"}, {"%zz", "%zz"}, {"%41%42", "AB"}, {"100%", "100%"}};
  for (const auto& c : decode) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
  const Case lossy[] = {{"plain", "plain"},
                        {"caf\xc3\xa9", "caf\xc3\xa9"},
                        {"\xff", "\xef\xbf\xbd"},
                        {"a\xc3", "a\xef\xbf\xbd"},
                        {"\xe2\x82", "\xef\xbf\xbd"},
                        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
                        {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"}};
  for (const auto& c : lossy) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace BV_UNITY_ID
}  // namespace
