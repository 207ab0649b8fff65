// quvo_producer: publishes a shared-memory game database built from JSON files, switches
// generations and cleans up. A development and test tool; the extension never runs it.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "core/shm/segment.hpp"
#include "db_writer.hpp"

namespace {

constexpr const char* kUsage = R"(usage:
  quvo_producer --name NAME [--generation G] [--game-version V]
                [--collection COLL=records.json]... [--index COLL=FIELD]...
                [--mode OCTAL] [--keep-old]
      Builds the database (each file holds a JSON array of records; objects become FlexBuffer
      maps), writes segment NAME_G, then points NAME_control at G (creating it if needed) and
      removes the previous generation's segment unless --keep-old. G defaults to the current
      generation + 1. Segments are created with --mode (default 0644; 0444 works for readers).
  quvo_producer --name NAME --remove
      Removes NAME_control and every NAME_<generation> segment.
)";

int usage(const std::string& why) {
  std::cerr << "quvo_producer: " << why << "\n" << kUsage;
  return 2;
}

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
  if (!seg || seg->size() < 24) return 0;
  std::uint64_t g;
  std::memcpy(&g, seg->data() + 16, 8);
  return g;
}

int remove_all(const std::string& name) {
  int removed = 0;
  const std::string prefix = name + "_";
  if (DIR* dir = ::opendir("/dev/shm")) {
    while (dirent* e = ::readdir(dir)) {
      const std::string entry = e->d_name;
      if (entry.rfind(prefix, 0) != 0) continue;
      const std::string rest = entry.substr(prefix.size());
      const bool generation = !rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos;
      if ((generation || rest == "control") && quvo::producer::remove_segment(entry) == 0) ++removed;
    }
    ::closedir(dir);
  }
  std::cout << "removed " << removed << " segment(s) of '" << name << "'\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  std::optional<std::uint64_t> generation;
  std::optional<std::string> game_version;
  std::vector<std::pair<std::string, std::string>> files;
  std::map<std::string, std::string> indexes;
  mode_t mode = 0644;
  bool keep_old = false, remove = false;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v, left, right;
    if (arg == "--name") {
      if (!value(name)) return usage("--name needs a value");
    } else if (arg == "--generation") {
      if (!value(v)) return usage("--generation needs a value");
      char* end = nullptr;
      const auto g = std::strtoull(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || g == 0) return usage("--generation must be a positive integer");
      generation = g;
    } else if (arg == "--game-version") {
      if (!value(v)) return usage("--game-version needs a value");
      game_version = v;
    } else if (arg == "--collection") {
      if (!value(v) || !split_pair(v, left, right)) return usage("--collection takes COLL=file.json");
      files.emplace_back(left, right);
    } else if (arg == "--index") {
      if (!value(v) || !split_pair(v, left, right)) return usage("--index takes COLL=FIELD");
      indexes[left] = right;
    } else if (arg == "--mode") {
      if (!value(v)) return usage("--mode needs a value");
      mode = static_cast<mode_t>(std::strtoul(v.c_str(), nullptr, 8));
    } else if (arg == "--keep-old") {
      keep_old = true;
    } else if (arg == "--remove") {
      remove = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      return usage("unknown argument '" + arg + "'");
    }
  }
  if (name.empty()) return usage("--name is required");
  if (remove) return remove_all(name);

  std::vector<quvo::producer::CollectionInput> collections;
  for (const auto& [coll, path] : files) {
    std::ifstream in(path, std::ios::binary);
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
    if (auto it = indexes.find(coll); it != indexes.end()) index = it->second;
    collections.push_back(quvo::producer::collection(coll, parsed->as_array(), index));
  }
  for (const auto& [coll, field] : indexes) {
    bool known = false;
    for (const auto& f : files) known = known || f.first == coll;
    if (!known) return usage("--index names unknown collection '" + coll + "'");
  }

  const std::uint64_t previous = current_generation(name);
  const std::uint64_t g = generation.value_or(previous + 1);
  const auto document = quvo::producer::build_document(g, game_version, std::move(collections));
  const std::string data_name = quvo::shm::data_segment_name(name, g);
  if (int err = quvo::producer::write_segment(data_name, document, mode)) {
    std::cerr << "quvo_producer: cannot create '" << data_name << "': " << std::strerror(err) << "\n";
    return 1;
  }
  // Publish only after the data segment is complete.
  const std::string control_name = quvo::shm::control_segment_name(name);
  // A control segment that is missing, foreign or read-only is created afresh; readers pick
  // up the new one within their refresh interval.
  int err = quvo::producer::store_generation(control_name, g);
  if (err != 0) err = quvo::producer::write_segment(control_name, quvo::producer::control_block(g), mode);
  if (err != 0) {
    std::cerr << "quvo_producer: cannot publish in '" << control_name << "': " << std::strerror(err) << "\n";
    return 1;
  }
  if (!keep_old && previous != 0 && previous != g)
    quvo::producer::remove_segment(quvo::shm::data_segment_name(name, previous));
  std::cout << "published '" << data_name << "' (" << document.size() << " bytes)\n";
  return 0;
}
