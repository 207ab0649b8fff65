// quvo_producer: publishes a shared-memory game database built from JSON files, switches
// generations and cleans up. A development and test tool; the extension never runs it.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "core/json/reader.hpp"
#include "core/shm/segment.hpp"
#include "db_writer.hpp"

namespace {

// Printed to stderr after an error message by usage() and to stdout alone for --help.
constexpr const char* kUsage = R"(usage:
  quvo_producer --name NAME [--generation G] [--game-version V]
                [--collection COLL=records.json]... [--index COLL=FIELD]...
                [--mode OCTAL] [--keep-old] [--encoder shared|stock]
      Builds the database (each file holds a JSON array of records; objects become FlexBuffer
      maps), writes segment NAME_G, then points NAME_control at G (creating it if needed) and
      removes the previous generation's segment unless --keep-old. G defaults to the current
      generation + 1. Segments are created with --mode (default 0644; 0444 works for readers).
      --encoder stock writes the records with the FlatBuffers library's flexbuffers::Builder at
      its defaults (a key vector per map, as most producers do); shared (the default) makes
      maps with the same keys share one key vector.
  quvo_producer --name NAME --remove
      Removes NAME_control and every NAME_<generation> segment.
)";

// Every malformed-request path goes through here, so command-line mistakes exit with status 2,
// apart from the status 1 used for unreadable JSON and publishing failures.
int usage(const std::string& why) {
  std::cerr << "quvo_producer: " << why << "\n" << kUsage;
  return 2;
}

// Splits at the first '=': "items=a=b.json" gives left "items" and right "a=b.json". A missing '='
// or an empty left side is rejected, but an empty right side is accepted.
bool split_pair(const std::string& arg, std::string& left, std::string& right) {
  const auto eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  left = arg.substr(0, eq);
  right = arg.substr(eq + 1);
  return true;
}

// The generation the control segment names now, or 0 when there is none.
std::uint64_t current_generation(const std::string& name) {
  auto seg = quvo::shm::Segment::open(quvo::shm::control_segment_name(name));
  // The generation is kept as 8 bytes at offset 16, so a missing control segment or one shorter
  // than 24 bytes counts as generation 0.
  if (!seg || seg->size() < 24) return 0;
  std::uint64_t g;
  std::memcpy(&g, seg->data() + 16, 8);
  return g;
}

int remove_all(const std::string& name) {
  int removed = 0;
  const std::string prefix = name + "_";
  // If /dev/shm cannot be opened, nothing is removed and the count of 0 is still reported with
  // status 0.
  if (DIR* dir = ::opendir("/dev/shm")) {
    while (dirent* e = ::readdir(dir)) {
      const std::string entry = e->d_name;
      if (entry.rfind(prefix, 0) != 0) continue;
      const std::string rest = entry.substr(prefix.size());
      // For name "db", "db_12" and "db_control" match, while "db_", "db_12x" and "db_old_3" are
      // left alone.
      const bool generation = !rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos;
      // Only removals that return 0 are counted.
      if ((generation || rest == "control") && quvo::producer::remove_segment(entry) == 0) ++removed;
    }
    ::closedir(dir);
  }
  std::cout << "removed " << removed << " segment(s) of '" << name << "'\n";
  return 0;
}

// What the command line asks for.
struct Request {
  std::string name;
  // Unset means one past the current generation.
  std::optional<std::uint64_t> generation;
  std::optional<std::string> game_version;
  // Kept in command-line order; the same collection may appear twice and is then loaded twice.
  std::vector<std::pair<std::string, std::string>> files;  // collection, JSON file
  // A map, so a repeated --index for one collection keeps only the last field.
  std::map<std::string, std::string> indexes;               // collection, field
  mode_t mode = 0644;
  quvo::producer::Encoder encoder = quvo::producer::Encoder::SharedKeyVectors;
  bool keep_old = false;
  bool remove = false;
  bool help = false;
};

// The request, or the reason it is malformed.
std::variant<Request, std::string> parse_arguments(int argc, char** argv) {
  Request r;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument by advancing i, so the loop skips over option values.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v, left, right;
    if (arg == "--name") {
      if (!value(r.name)) return "--name needs a value";
    } else if (arg == "--generation") {
      if (!value(v)) return "--generation needs a value";
      char* end = nullptr;
      const auto g = std::strtoull(v.c_str(), &end, 10);
      // Rejects an empty value, trailing characters such as "3x", and 0, because 0 means no
      // generation elsewhere.
      if (v.empty() || *end != '\0' || g == 0) return "--generation must be a positive integer";
      r.generation = g;
    } else if (arg == "--game-version") {
      if (!value(v)) return "--game-version needs a value";
      r.game_version = v;
    } else if (arg == "--collection") {
      if (!value(v) || !split_pair(v, left, right)) return "--collection takes COLL=file.json";
      r.files.emplace_back(left, right);
    } else if (arg == "--index") {
      if (!value(v) || !split_pair(v, left, right)) return "--index takes COLL=FIELD";
      r.indexes[left] = right;
    } else if (arg == "--mode") {
      if (!value(v)) return "--mode needs a value";
      // Read as octal, so "0444" and "444" give the same mode.
      r.mode = static_cast<mode_t>(std::strtoul(v.c_str(), nullptr, 8));
    } else if (arg == "--encoder") {
      if (!value(v) || (v != "shared" && v != "stock")) return "--encoder takes shared or stock";
      r.encoder = v == "stock" ? quvo::producer::Encoder::Stock : quvo::producer::Encoder::SharedKeyVectors;
    } else if (arg == "--keep-old") {
      r.keep_old = true;
    } else if (arg == "--remove") {
      r.remove = true;
    } else if (arg == "--help" || arg == "-h") {
      // Returns at once, so --help works without --name and ignores any later arguments.
      r.help = true;
      return r;
    } else {
      return "unknown argument '" + arg + "'";
    }
  }
  // Checked only after the loop, so --name may come anywhere on the line.
  if (r.name.empty()) return "--name is required";
  return r;
}

// Reads every collection's records and checks the indexes name one; an exit status on failure
// (the message is printed).
std::variant<std::vector<quvo::producer::CollectionInput>, int> load_collections(const Request& r) {
  std::vector<quvo::producer::CollectionInput> collections;
  for (const auto& [coll, path] : r.files) {
    std::ifstream in(path, std::ios::binary);
    // An unreadable file gets the usage text and status 2; JSON that fails to parse or is not an
    // array gets status 1 with no usage text.
    if (!in) return usage("cannot read '" + path + "'");
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = quvo::json::parse(text.str());
    if (!parsed) {
      std::cerr << "quvo_producer: " << path << ": " << parsed.error().message() << "\n";
      return 1;
    }
    if (!parsed->is_array()) {
      std::cerr << "quvo_producer: " << path << ": expected a JSON array of records\n";
      return 1;
    }
    std::optional<std::string> index;
    if (auto it = r.indexes.find(coll); it != r.indexes.end()) index = it->second;
    collections.push_back(quvo::producer::collection(coll, parsed->as_array(), index, r.encoder));
  }
  // Runs only after every file has been read and parsed, so a bad --index is reported after the
  // JSON errors.
  for (const auto& [coll, field] : r.indexes) {
    bool known = false;
    for (const auto& f : r.files) known = known || f.first == coll;
    if (!known) return usage("--index names unknown collection '" + coll + "'");
  }
  return collections;
}

// Writes the data segment, then points the control segment at it: readers never see a
// generation whose data is incomplete.
int publish(const Request& r, std::vector<quvo::producer::CollectionInput> collections) {
  const std::uint64_t previous = current_generation(r.name);
  // With no control segment, previous is 0 and the first generation is 1; after generation 4, the
  // default is 5.
  const std::uint64_t g = r.generation.value_or(previous + 1);
  const auto document = quvo::producer::build_document(g, r.game_version, std::move(collections));
  const std::string data_name = quvo::shm::data_segment_name(r.name, g);
  if (int err = quvo::producer::write_segment(data_name, document, r.mode)) {
    std::cerr << "quvo_producer: cannot create '" << data_name << "': " << std::strerror(err) << "\n";
    return 1;
  }
  const std::string control_name = quvo::shm::control_segment_name(r.name);
  // A control segment that is missing, foreign or read-only is created afresh; readers pick
  // up the new one within their refresh interval.
  int err = quvo::producer::store_generation(control_name, g);
  // If the existing control segment cannot be updated in place, a fresh one holding g is written
  // with the same mode.
  if (err != 0) err = quvo::producer::write_segment(control_name, quvo::producer::control_block(g), r.mode);
  if (err != 0) {
    std::cerr << "quvo_producer: cannot publish in '" << control_name << "': " << std::strerror(err) << "\n";
    return 1;
  }
  // The previous != g check matters when --generation repeats the current value: removing the
  // "previous" segment would then delete the one just published. A failed removal is ignored.
  if (!r.keep_old && previous != 0 && previous != g)
    quvo::producer::remove_segment(quvo::shm::data_segment_name(r.name, previous));
  std::cout << "published '" << data_name << "' (" << document.size() << " bytes)\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse_arguments(argc, argv);
  if (auto* why = std::get_if<std::string>(&parsed)) return usage(*why);
  const Request& request = std::get<Request>(parsed);
  // Help is checked before remove, and remove before loading, so --remove skips all collection and
  // index options.
  if (request.help) {
    std::cout << kUsage;
    return 0;
  }
  if (request.remove) return remove_all(request.name);
  auto collections = load_collections(request);
  if (auto* status = std::get_if<int>(&collections)) return *status;
  // Collections are moved into publish because build_document consumes them.
  return publish(request, std::move(std::get<0>(collections)));
}
