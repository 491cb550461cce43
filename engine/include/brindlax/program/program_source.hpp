#pragma once

// ProgramSource: the authored text of a program with its canonical document and content hash.
//
// A JavaScript source's document is
//   {"kind": "javascript", "source_id": ..., "text": ..., "source_map": [...]}
// and its source_hash is the digest of that document's canonical text (canonical_json.hpp), so
// two sources are the same program exactly when their hashes are equal. docs/programs.md shows
// the canonical text of the record.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/json.hpp"
#include "brindlax/program/program_enums.hpp"

namespace brindlax::program {

// The largest source text a ProgramSource holds.
inline constexpr std::size_t kMaxSourceTextBytes = 16 * 1024 * 1024;

// A module the program imports, pinned by the hash of its text.
struct ImportRef {
    std::string specifier;
    std::string source_hash;
};

// Where a position of the compiled text came from, for sources produced by another tool.
struct SourceMapEntry {
    std::uint32_t generated_line = 0;
    std::uint32_t generated_column = 0;
    std::string original_source;
    std::uint32_t original_line = 0;
    std::uint32_t original_column = 0;
};

// The text of an imported module, sealed into the source.
struct SealedJavaScriptModule {
    std::string specifier;
    std::string source_text;
};

class ProgramSource {
  public:
    // A JavaScript program. Refuses (std::invalid_argument) an empty or over-long source id, a
    // source id or text that is not UTF-8 or holds a NUL byte, a text over kMaxSourceTextBytes,
    // and any import or sealed module: a program is one script.
    static ProgramSource from_javascript(std::string source_id, std::string source_text,
                                         std::vector<ImportRef> imports,
                                         std::vector<SourceMapEntry> source_map,
                                         std::vector<SealedJavaScriptModule> sealed_modules);
    // Reads the canonical text back. Refuses (std::invalid_argument) anything but the canonical
    // text of a source whose source_hash matches its document.
    static ProgramSource parse(std::string_view text);

    SourceKind kind() const;
    const std::string& source_id() const;
    const std::string& source_hash() const;
    const json& document() const;
    // The program text of a JavaScript source.
    const std::string& text() const;
    const std::vector<SourceMapEntry>& source_map() const;
    std::string serialize_canonical() const;

  private:
    struct State;
    explicit ProgramSource(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    std::shared_ptr<const State> state_;
};

}  // namespace brindlax::program
