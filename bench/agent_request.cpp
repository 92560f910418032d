// agent_request -out DIR [-bytes N]
//
// Builds the request of the benchmark's "agent" cells, the way a coding agent talks to a
// gateway: one streamed chat request of about N bytes (default 600,000) holding a long
// system prompt, the agent's tool definitions, and a conversation in which the agent has
// read several source files (tool calls answered by the files' text), ending with the
// user's next instruction. Also the 50 sensitive values a user of such an agent would have
// registered (servers with address, account and password; API keys; custom values), as
// the gateway's "resources"; 14 of them occur in the files read, as they would in real
// configuration and deployment files, beside values only the detectors find (private
// addresses, e-mail addresses, keys).
//
// Everything comes from a fixed seed: the same N gives the same bytes on every run and
// machine. Writes DIR/request.json (the request body), DIR/resources.json (a JSON array of
// resources) and DIR/values.txt (the registered values that occur in the request, one a
// line, for checking that none of them reaches the upstream), and prints one JSON line
// describing the request.
#include <boost/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace json = boost::json;

namespace {

// The generator's only source of variation: std::mt19937's sequence is fixed by the
// standard, unlike the standard distributions, so only its raw output is used.
class Dice {
 public:
  // Each draw advances one shared sequence, so adding, removing or reordering a draw anywhere
  // changes all generated text after it.
  explicit Dice(uint32_t seed) : rng_(seed) {}
  // Reduces one raw 32-bit draw to 0..n-1. n must be above zero, because the result is a
  // remainder.
  size_t below(size_t n) { return size_t(rng_() % n); }
  template <class T, size_t N>
  const T& pick(const T (&list)[N]) { return list[below(N)]; }
  // Takes one draw per character, so asking for a longer string also shifts whatever is generated
  // after it.
  std::string chars(size_t n, const std::string& alphabet) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += alphabet[below(alphabet.size())];
    return out;
  }

 private:
  std::mt19937 rng_;
};

// The order of the characters matters as much as the set: a draw picks an index, so rearranging
// the alphabet changes the output for the same seed.
const std::string kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
const std::string kHex = "0123456789abcdef";

// ---- the registered values ----

// A value as a configuration file names it.
struct Setting {
  std::string name, value;
};

// The registered side and the mentioned side are kept together, so that the files quote exactly
// the strings that are registered.
struct Values {
  json::array resources;
  // Ends at 50: three fields for each of ten servers, then one for each of ten keys and ten custom
  // values.
  size_t count = 0;               // values the shield masks (the resources' masked fields)
  std::vector<Setting> inRequest;  // the values that the files mention, in order of use
};

// Builds all resources first and marks a few from each group for use in the files: 3 servers with
// 3 fields, 2 keys and 3 custom values, which makes 9 + 2 + 3 = 14 settings.
Values registeredValues(Dice& d) {
  Values v;
  const char* words[] = {"atlas", "borealis", "cobalt", "delta", "ember", "fjord", "granite", "harbor", "ion", "juniper"};
  std::vector<std::string> servers;
  for (int i = 0; i < 10; ++i) {
    std::string host = i % 2 == 0 ? "10.42." + std::to_string(i) + "." + std::to_string(17 + i)
                                  : "build-" + std::to_string(i) + ".corp.internal";
    std::string user = std::string("deploy_") + words[i] + std::to_string(i);
    // The index at the end keeps the passwords distinct whatever the draws give; the one of server
    // 2 ends in "!2".
    std::string password = d.chars(14, kAlnum) + "!" + std::to_string(i);
    v.resources.push_back(json::object{{"kind", "server"}, {"name", "server " + std::to_string(i)},
                                       {"fields", json::object{{"host", host}, {"user", user}, {"password", password}}},
                                       {"enabled", true}});
    // Host, user and password are each masked, so a server adds three. This has to follow the
    // fields object above if that changes.
    v.count += 3;
    if (i < 3) v.inRequest.insert(v.inRequest.end(), {{"DB_HOST", host}, {"DB_USER", user}, {"DB_PASSWORD", password}});
  }
  for (int i = 0; i < 10; ++i) {
    std::string key = "ck_live_" + d.chars(40, kAlnum);
    v.resources.push_back(json::object{{"kind", "apikey"}, {"name", "key " + std::to_string(i)},
                                       {"fields", json::object{{"provider", "internal"}, {"key", key}}},
                                       {"enabled", true}});
    // Only the key counts as a masked value; the provider is a plain label.
    v.count += 1;
    if (i < 2) v.inRequest.push_back({"SERVICE_KEY", key});
  }
  for (int i = 0; i < 10; ++i) {
    // Gives names such as Project-cobalt- followed by six hex digits. The word list has ten
    // entries, which bounds this loop and the one over the servers.
    std::string value = "Project-" + std::string(words[i]) + "-" + d.chars(6, kHex);
    v.resources.push_back(json::object{{"kind", "custom"}, {"name", "codename " + std::to_string(i)},
                                       {"fields", json::object{{"value", value}}}, {"enabled", true}});
    v.count += 1;
    if (i < 3) v.inRequest.push_back({"PROJECT", value});
  }
  return v;
}

// ---- the text ----

const char* kRules[] = {
    "Read the relevant files before you change them, and keep each change as small as the task allows.",
    "Never invent an API: look the function up in the code or the documentation first.",
    "When a test fails, find the cause in the code under test before you touch the test.",
    "Use the edit tool for changes to existing files and the write tool only for new files.",
    "Run the project's own build and test commands; do not install anything without asking.",
    "Keep the user's style: naming, comments, error handling and the layout of the files.",
    "Explain what you changed and why in a few sentences when you are done, and list what is left.",
    "Do not print secrets, tokens or passwords that you find in files; refer to them by name.",
    "Prefer the standard library and the dependencies the project already has.",
    "When the task is ambiguous, state your assumption and go on; ask only when a wrong guess is costly.",
    "Search with the grep tool before reading whole directories; read only the parts you need.",
    "Commit nothing unless the user asks; never rewrite the history of a shared branch.",
};
// Headings are drawn independently, so a topic can come up in more than one section of the prompt.
const char* kTopics[] = {"Working with files", "Running commands", "Tests", "Code style", "Version control",
                         "Safety", "Communication", "Planning larger changes", "Debugging", "Performance work"};

// Appends whole numbered sections until the text has at least `size` bytes. The result therefore
// overshoots by less than one section instead of stopping in the middle of a sentence.
std::string systemPrompt(Dice& d, size_t size) {
  std::string s =
      "You are a coding agent working in the user's repository through the tools below. You read, edit and "
      "test code on the user's machine, one step at a time, and report back in plain language.\n\n";
  for (int section = 1; s.size() < size; ++section) {
    s += "## " + std::to_string(section) + ". " + d.pick(kTopics) + "\n\n";
    // The eight rules are separate draws from a list of twelve, so a section may repeat one.
    for (int k = 0; k < 8; ++k) s += "- " + std::string(d.pick(kRules)) + "\n";
    s += "\nExample: when asked to rename a function, search every use with grep, change the definition and "
         "each caller in one edit per file, build, run the tests of the touched modules, then summarise.\n\n";
  }
  return s;
}

json::object param(const char* type, const std::string& description) {
  return json::object{{"type", type}, {"description", description}};
}

// Turns a compact table into function definitions with a JSON schema for the parameters. The
// descriptions are lengthened with drawn rules, which gives the definitions a realistic weight in
// the request.
json::array toolDefinitions(Dice& d) {
  struct Tool {
    const char* name;
    const char* what;
    std::vector<std::pair<const char*, const char*>> params;  // name, type
  };
  const Tool tools[] = {
      {"read_file", "Reads a file of the repository, optionally a range of lines.", {{"path", "string"}, {"offset", "integer"}, {"limit", "integer"}}},
      {"write_file", "Writes a new file with the given content.", {{"path", "string"}, {"content", "string"}}},
      {"edit_file", "Replaces one exact occurrence of a text in a file.", {{"path", "string"}, {"old_text", "string"}, {"new_text", "string"}}},
      {"list_dir", "Lists a directory of the repository.", {{"path", "string"}, {"depth", "integer"}}},
      {"grep", "Searches the repository with a regular expression.", {{"pattern", "string"}, {"path", "string"}, {"glob", "string"}}},
      {"glob", "Finds files by a glob pattern.", {{"pattern", "string"}}},
      {"bash", "Runs a shell command in the repository and returns its output.", {{"command", "string"}, {"timeout_ms", "integer"}}},
      {"run_tests", "Runs the test suite or a filtered part of it.", {{"filter", "string"}, {"verbose", "boolean"}}},
      {"git_diff", "Shows the uncommitted changes.", {{"path", "string"}, {"staged", "boolean"}}},
      {"git_log", "Shows the recent history of a path.", {{"path", "string"}, {"count", "integer"}}},
      {"web_fetch", "Fetches a documentation page and returns it as text.", {{"url", "string"}, {"prompt", "string"}}},
      {"todo_write", "Keeps the list of steps of the current task.", {{"items", "array"}}},
      {"ask_user", "Asks the user a question and waits for the answer.", {{"question", "string"}}},
      {"search_symbols", "Finds the definitions and uses of a symbol.", {{"symbol", "string"}, {"kind", "string"}}},
      {"apply_patch", "Applies a unified diff to the repository.", {{"patch", "string"}}},
      {"task", "Starts a helper agent for a self-contained part of the work.", {{"description", "string"}, {"prompt", "string"}}},
  };
  json::array out;
  for (const auto& t : tools) {
    json::object props;
    // Every parameter of the table ends up in this list, also those that the tool's description
    // calls optional.
    json::array required;
    for (const auto& [name, type] : t.params) {
      std::string description = std::string("The ") + name + " of the call. " + d.pick(kRules);
      json::object p = param(type, description);
      if (std::string(type) == "array") p["items"] = json::object{{"type", "string"}};
      props[name] = std::move(p);
      required.push_back(json::string(name));
    }
    std::string description = std::string(t.what) + " " + d.pick(kRules) + " " + d.pick(kRules) + " " + d.pick(kRules);
    out.push_back(json::object{
        {"type", "function"},
        {"function", json::object{{"name", t.name},
                                  {"description", description},
                                  {"parameters", json::object{{"type", "object"}, {"properties", std::move(props)},
                                                              {"required", std::move(required)}}}}}});
  }
  return out;
}

// One source file of about `size` bytes; the language follows `n`. `setting()` hands out
// the registered values that configuration files mention, in turn.
struct FileMaker {
  // A reference to the caller's generator, not a copy: the files continue the same sequence as the
  // values and the prompt.
  Dice& d;
  // Must outlive the maker and must not be empty, since setting() takes the index modulo its size.
  const std::vector<Setting>& settings;
  // Kept across files, so a later configuration file goes on where the previous one stopped.
  size_t next = 0;

  // With 14 settings and five calls per block, the first block gets settings 0-4, the second 5-9
  // and the third 10-13 and then 0 again. Three blocks are enough to mention each value once. The
  // six spaces of indent place the line under `environment:`.
  std::string setting() {
    const Setting& s = settings[next++ % settings.size()];
    return "      " + s.name + ": " + s.value + "\n";
  }

  // Combines 10 verbs, 10 nouns and 100 numbers into 10,000 possible names. Nothing prevents a
  // repeat within a file, which does no harm in text that is never compiled.
  std::string ident() {
    const char* a[] = {"parse", "load", "apply", "flush", "resolve", "merge", "render", "verify", "schedule", "encode"};
    const char* b[] = {"Config", "Request", "Channel", "Token", "Buffer", "Record", "Route", "Session", "Index", "Window"};
    return std::string(d.pick(a)) + d.pick(b) + std::to_string(d.below(100));
  }
  std::string email() {
    const char* names[] = {"li.wei", "m.garcia", "a.novak", "k.tanaka", "j.smith", "r.kumar"};
    return std::string(d.pick(names)) + "@corp-mail.cn";
  }

  // The header counts towards the size and functions are added whole, so the text is at least
  // `size` bytes long and ends with a complete function. The other makers fill up in the same way.
  std::string cpp(size_t size) {
    std::string s = "// Copyright 2024 the authors; maintainer " + email() + "\n#include <string>\n#include <vector>\n\n";
    while (s.size() < size) {
      std::string f = ident();
      s += "// " + std::string(d.pick(kRules)) + "\nstd::vector<std::string> " + f +
           "(const std::vector<std::string>& in, size_t limit) {\n  std::vector<std::string> out;\n"
           "  for (size_t i = 0; i < in.size() && out.size() < limit; ++i) {\n    if (in[i].empty()) continue;\n"
           "    out.push_back(in[i] + \"#" + std::to_string(d.below(1000)) + "\");\n  }\n  return out;\n}\n\n";
    }
    return s;
  }
  std::string python(size_t size) {
    std::string s = "\"\"\"Deployment helpers.\n\nOwner: " + email() + "\n\"\"\"\nimport os\nimport subprocess\n\n";
    while (s.size() < size) {
      std::string f = ident();
      s += "def " + f + "(host, retries=" + std::to_string(1 + d.below(5)) + "):\n    \"\"\"" + d.pick(kRules) +
           "\"\"\"\n    for attempt in range(retries):\n        out = subprocess.run([\"ssh\", host, \"uptime\"], "
           "capture_output=True)\n        if out.returncode == 0:\n            return out.stdout.decode()\n"
           "    raise RuntimeError(f\"{host} unreachable after {retries} tries\")\n\n";
      // About one function in twelve is followed by a private address that is not registered, for
      // the detectors to find. The last part runs from 2 to 251, which keeps it a plausible host
      // number.
      if (d.below(12) == 0) s += "DEFAULT_HOST = \"10.8." + std::to_string(d.below(250)) + "." + std::to_string(2 + d.below(250)) + "\"\n\n";
    }
    return s;
  }
  std::string go(size_t size) {
    // Unlike the C++ and Python makers, this one puts in no e-mail address, so Go files add bulk
    // without planted values.
    std::string s = "package relay\n\nimport (\n\t\"context\"\n\t\"fmt\"\n)\n\n";
    while (s.size() < size) {
      std::string f = ident();
      s += "// " + f + " " + d.pick(kRules) + "\nfunc " + f + "(ctx context.Context, id string) error {\n"
           "\tselect {\n\tcase <-ctx.Done():\n\t\treturn ctx.Err()\n\tdefault:\n\t}\n\tif id == \"\" {\n"
           "\t\treturn fmt.Errorf(\"empty id in " + f + "\")\n\t}\n\treturn nil\n}\n\n";
    }
    return s;
  }
  // Configuration and deployment files: where the registered values really are.
  std::string config(size_t size) {
    std::string s = "# Generated by the deployment tool; edit with care.\nversion: 3\nservices:\n";
    // The counter names the workers and also decides which of them carry settings.
    for (int i = 0; s.size() < size; ++i) {
      // The trace id has the 8-4-4-4-12 hex layout of a UUID: it looks random like a key but is
      // not one of the registered values. The peer port lies in 8000..8099.
      s += "  worker-" + std::to_string(i) + ":\n    image: registry.corp.internal/worker:1." + std::to_string(d.below(40)) +
           "\n    environment:\n      LOG_LEVEL: info\n      TRACE_ID: " + d.chars(8, kHex) + "-" + d.chars(4, kHex) +
           "-" + d.chars(4, kHex) + "-" + d.chars(4, kHex) + "-" + d.chars(12, kHex) + "\n      PEER: 10.12." +
           std::to_string(d.below(250)) + "." + std::to_string(2 + d.below(250)) + ":" + std::to_string(8000 + d.below(100)) + "\n";
      // Worker 0 qualifies, so even a short configuration file mentions five settings; workers 6,
      // 12 and so on carry the next ones.
      if (i % 6 == 0) {
        for (int k = 0; k < 5; ++k) s += setting();
        s += "      OWNER: " + email() + "\n";
      }
    }
    return s;
  }
  std::string logExcerpt(size_t size) {
    std::string s;
    for (int i = 0; s.size() < size; ++i) {
      // A line comes to about a hundred characters at its longest, well within the buffer, and
      // snprintf would cut a longer one instead of overrunning it.
      char line[256];
      // Days stop at 28 and the times are drawn afresh for each line, so the log is not in time
      // order. The temporary strings behind c_str() live until the call returns.
      std::snprintf(line, sizeof line, "2024-05-%02zu 12:%02zu:%02zu.%03zu INFO  [%s] request %s from 10.3.%zu.%zu took %zu ms\n",
                    1 + d.below(28), d.below(60), d.below(60), d.below(1000), ident().c_str(), d.chars(12, kHex).c_str(),
                    d.below(250), 2 + d.below(250), d.below(900));
      s += line;
    }
    return s;
  }

  // (path, text) of the n-th file read.
  std::pair<std::string, std::string> file(int n, size_t size) {
    // Six files make one round, with C++ in it twice. Configuration files get a quarter of the
    // size and logs half: for 40,000 bytes the round is C++ 40,000, YAML 10,000, Python 40,000, Go
    // 40,000, log 20,000, C++ 40,000.
    switch (n % 6) {
      case 0: return {"src/relay/pipeline_" + std::to_string(n) + ".cpp", cpp(size)};
      case 1: return {"deploy/compose_" + std::to_string(n) + ".yaml", config(size / 4)};
      case 2: return {"tools/deploy_" + std::to_string(n) + ".py", python(size)};
      case 3: return {"internal/relay/handler_" + std::to_string(n) + ".go", go(size)};
      case 4: return {"logs/gateway_" + std::to_string(n) + ".log", logExcerpt(size / 2)};
      default: return {"src/relay/store_" + std::to_string(n) + ".cpp", cpp(size)};
    }
  }
};

json::object message(const char* role, std::string content) {
  return json::object{{"role", role}, {"content", std::move(content)}};
}

bool writeFile(const std::string& path, const std::string& text) {
  // Binary mode keeps the bytes exactly as generated, without newline translation. An existing
  // file is replaced, but the directory must already exist.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return bool(out);
}

// Returns 2 so that main can pass it on as the exit status for bad arguments; a failed write exits
// with 1.
int usage() {
  std::fprintf(stderr, "usage: agent_request -out DIR [-bytes N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  long long target = 600000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Each option takes a value, so an option in last place is an error whatever its name.
    if (i + 1 >= argc) return usage();
    if (a == "-out") dir = argv[++i];
    else if (a == "-bytes") target = std::atoll(argv[++i]);
    else return usage();
  }
  // atoll gives 0 for text that is not a number, which the lower bound rejects. The floor lies
  // well above the 30,000 bytes that the system prompt alone takes; the ceiling is 67,108,864.
  if (dir.empty() || target < 50000 || target > (64 << 20)) return usage();

  // One generator serves the whole run, so the order of the calls below is part of what fixes the
  // output.
  Dice d(14);
  Values values = registeredValues(d);
  // Holds references to `d` and to the settings inside `values`; neither may be moved or replaced
  // while files are made.
  FileMaker files{d, values.inRequest};

  json::array messages;
  messages.push_back(message("system", systemPrompt(d, 30000)));
  messages.push_back(message("user",
                             "The gateway drops the last event of some streams when the upstream is slow. Find out "
                             "why, fix it, and add a test that fails without the fix. The deployment files and a log "
                             "of a failing run are in the repository."));
  json::array tools = toolDefinitions(d);
  // The conversation so far: the agent read one file after another. The size is checked
  // on the serialized request, so the last file is cut to land near the target.
  auto build = [&](const json::array& msgs) {
    // Serializes the complete body, which is costly for a large conversation. It is therefore
    // called just twice: for the starting size and for the final text.
    return json::serialize(json::object{{"model", "bench-model"}, {"stream", true}, {"messages", msgs}, {"tools", tools}});
  };
  int read = 0;
  // Covers the envelope, the tools and the two opening messages. The loop then adds the size of
  // each new pair instead of serializing everything again.
  size_t base = build(messages).size();
  // Stops once less than about 2,000 bytes are missing. Inside the loop `left` is thus above
  // 2,000, and `left - 600` cannot wrap around.
  while (base < size_t(target) - 2000) {
    size_t left = size_t(target) - base;
    // A file is normally 24,000 to 63,999 bytes. Near the end the remaining room wins: with 10,000
    // bytes left the size is 9,400, the 600 being kept back for the call around the text. Escaping
    // newlines and quotes makes the serialized text longer than this size.
    size_t size = std::min<size_t>(left - 600, 24000 + d.below(40000));
    auto [path, text] = files.file(read, size);
    // The same id goes into the call and into its answer; that is how a chat request ties a tool
    // result to the call.
    std::string callID = "call_" + d.chars(24, kAlnum);
    // `arguments` is a string that itself contains JSON, as the chat completions format wants it,
    // hence the inner serialize.
    json::object call{{"id", callID},
                      {"type", "function"},
                      {"function", json::object{{"name", "read_file"}, {"arguments", json::serialize(json::object{{"path", path}})}}}};
    json::object assistant{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array{call}}};
    json::object tool{{"role", "tool"}, {"tool_call_id", callID}, {"content", text}};
    // The 2 stands for the commas that separate the two new messages from their neighbours. The
    // sizes must be taken before the moves below, which empty both objects.
    base += json::serialize(assistant).size() + json::serialize(tool).size() + 2;
    messages.push_back(std::move(assistant));
    messages.push_back(std::move(tool));
    ++read;
  }
  // Not included in `base`; it uses part of the room that the loop leaves below the target.
  messages.push_back(message("user", "Go on: make the fix, run the relay tests and tell me what changed."));
  std::string body = build(messages);

  std::string inRequest;
  for (const auto& s : values.inRequest) inRequest += s.value + "\n";
  // The first failure skips the remaining writes, so an earlier file may already be in place when
  // the program exits with 1.
  if (!writeFile(dir + "/request.json", body) || !writeFile(dir + "/resources.json", json::serialize(values.resources)) ||
      !writeFile(dir + "/values.txt", inRequest)) {
    std::fprintf(stderr, "agent_request: cannot write into %s\n", dir.c_str());
    return 1;
  }
  size_t inBody = 0;
  // Searches the finished body for each value and counts it once, however often it occurs. The
  // search works on the serialized text because the values contain only letters, digits and . - _
  // !, none of which JSON escapes.
  for (const auto& s : values.inRequest) inBody += body.find(s.value) != std::string::npos;
  std::printf("{\"agent_request\":{\"bytes\":%zu,\"messages\":%zu,\"tools\":%zu,\"files_read\":%d,"
              "\"registered_values\":%zu,\"registered_values_in_request\":%zu}}\n",
              body.size(), messages.size(), tools.size(), read, values.count, inBody);
  return 0;
}
