// Whole test releases: content packs with their blob index and hosted pack
// index, a client archive holding a small game program, music, and the
// signed manifest, written into a folder that the loopback HTTPS server
// serves. Also the engine's planning order, so tests plan as the launcher
// does.
//
//   ov::test::TestHost host;                      // server + download client
//   ov::test::ReleaseSpec desc;                   // build 1, one pack, ...
//   desc.content.packs.push_back({"base.pack", {{"a/x.txt", "hello"}}});
//   auto rel = host.publish(desc);                // files under the served folder
//   auto store = ov::open_install(root);
//   auto plan = ov::test::plan_update(rel.manifest, *store, host.client());
//   ov::run_update(*plan, host.client(), *store, progress);
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "formats/pack_file.h"
#include "formats/pack_index.h"
#include "https_server.h"
#include "install_fixture.h"
#include "manifest/manifest.h"
#include "net/download.h"
#include "store/install_store.h"
#include "update/update.h"

namespace ov::test {

// One content file of a release.
struct Blob {
  std::string path;
  std::string content;
  bool deflate = false;  // stored as raw DEFLATE
};

struct PackSpec {
  std::string name;
  std::vector<Blob> blobs;
};

struct ContentSpec {
  std::vector<PackSpec> packs;
  std::vector<Blob> loose;  // blobs in no pack, served under "blobs/"
};

// A pack file built from blobs: its bytes and where each blob lies.
struct BuiltPack {
  std::string name;
  std::string bytes;
  std::map<std::string, IndexEntry> entries;  // path -> place in this pack
  PackRecord record() const;
};
BuiltPack build_pack(const std::string& name, const std::vector<Blob>& blobs);

// A pack index over packs (their records and entries), with removed paths.
std::string encode_pack_index(const std::vector<const BuiltPack*>& packs,
                              const std::map<std::string, IndexEntry>& extra_entries = {},
                              const std::vector<PackRecord>& extra_packs = {},
                              const std::set<std::string>& removed = {});

// Stored bytes of a blob as the release serves them.
std::string stored_bytes(const Blob& b);
std::string raw_deflate(const std::string& raw);

struct BuiltContent {
  std::vector<BuiltPack> packs;
  std::vector<PackRef> pack_refs;  // with urls below `prefix`
  std::string index_bin;           // the hosted "index.bin"
  FileRef index_bin_ref;
  std::string blob_index_file;  // Zstandard-compressed JSON
  FileRef blob_index_ref;
  BlobIndex blob_index;                      // the same, as parse_blob_index gives it
  std::map<std::string, std::string> files;  // served path -> bytes
};
// Paths must be unique across packs and loose blobs; `prefix` is the served
// folder of this release ("r2").
BuiltContent build_content(const ContentSpec& desc, const std::string& prefix);
// The blob index file of the given entries and hosted indexes.
std::string encode_blob_index(const std::vector<BlobEntry>& entries, const std::vector<HostedIndex>& indexes);

// A ustar archive of the members, compressed with Zstandard.
std::string client_archive(const std::map<std::string, std::string>& files, const std::set<std::string>& executables);

struct ReleaseSpec {
  std::uint32_t build = 1;
  std::uint64_t sequence = 1;
  std::uint64_t asset_version = 1;
  // Client members; by default one executable game program.
  std::map<std::string, std::string> client = {{"game", "#!/bin/sh\necho game\n"}, {"data/readme.txt", "hi\n"}};
  std::set<std::string> executables = {"game"};
  ContentSpec content;
  std::map<std::string, std::string> music;  // path below "music" -> bytes
};

struct Release {
  RawManifest manifest;
  BuiltContent content;
  std::string archive;  // client archive bytes
  std::string prefix;   // served folder
};

// Builds the release and writes its files below `served` (manifest.json and
// manifest.json.sig signed with the test key included).
Release write_release(const ReleaseSpec& desc, const std::filesystem::path& served, const std::string& prefix);

// The download policy of a test host's client: short time-outs, one retry.
DownloadPolicy test_host_policy();

// The loopback host serving a folder, with a download client pinned to it
// (test_host_policy).
class TestHost {
 public:
  TestHost();
  HttpsServer& server() { return *server_; }
  const DownloadClient& client() const { return client_; }
  const std::filesystem::path& served() const { return served_.path(); }
  // Writes the release under "r<sequence>".
  Release publish(const ReleaseSpec& desc);

 private:
  TempDir served_;
  std::unique_ptr<HttpsServer> server_;
  DownloadClient client_;
};

// The engine's planning order for a check (repair false) or the pack and
// music part of a repair (repair true, every loaded entry trusted).
expected<UpdatePlan, UpdateError> plan_update(const RawManifest& manifest, const InstallStore& store,
                                              const DownloadClient& client);

// What the install holds, as text: state fields, the current build's files
// with sizes and execute bits, every path of the merged pack indexes with its
// raw digest, and the music files. Two installs of the same release compare
// equal.
std::string describe_install(const std::filesystem::path& root);
// What an install of the release must hold, in describe_install's form.
std::string describe_release(const ReleaseSpec& desc);

// A plan as text, digests cut to 8 hex characters: the golden form.
std::string plan_text(const PackPlan& plan);
std::string plan_text(const UpdatePlan& plan);

}  // namespace ov::test
