#pragma once
// Translating interface files at load time (category NSBundle(VLMRVLocalization)).
//
// The plug-in's interface files are written once, in English. The bootstrap exchanges the
// platform's "loadNibNamed:owner:topLevelObjects:" of NSBundle with
// "miroviaLoadNibNamed:owner:topLevelObjects:" below, so every interface file loaded that way
// passes through it: a file the plug-in owns is loaded from the plug-in's bundle and its
// user-visible texts are replaced from the strings table of the same name for the user's
// language; anything else (another bundle's file, a call without a place for the top-level
// objects, English) is loaded exactly as the platform would.
//
// Threads: wherever interface files are loaded, in practice the main thread; keeps no state.
#include <optional>
#include <string>
#include <vector>

#include "foundation/NSBundle.h"
#include "foundation/NSObject.h"

// The default value passed to every lookup; getting it back means "no entry".
inline constexpr const char* kMRVLocalizationSentinel = "I AM THE DEFAULT VALUE";

SEL MRVSelMiroviaLoadNibNamed();  // "miroviaLoadNibNamed:owner:topLevelObjects:"

// Adds miroviaLoadNibNamed:owner:topLevelObjects: to the runtime class NSBundle (nothing is
// exchanged here; the bootstrap does that).
void MRVInstallNibLocalization();

// The category's class methods.
namespace VLMRVLocalization {

// The translation of `text` in `table`, the text itself when the table has none, nothing for
// an empty text.
std::optional<std::string> _mrvlocalizedStringForString(const std::string& text, const std::string& table);

// Property translators: read the property, translate, write back whatever came back.
void _mrvlocalizeTitleOfObject(NSObject* object, const std::string& table);
void _mrvlocalizeAlternateTitleOfObject(NSObject* object, const std::string& table);
void _mrvlocalizeStringValueOfObject(NSObject* object, const std::string& table);
void _mrvlocalizePlaceholderStringOfObject(NSObject* object, const std::string& table);
void _mrvlocalizeToolTipOfObject(NSObject* object, const std::string& table);
void _mrvlocalizeLabelOfObject(NSObject* object, const std::string& table);

// Walks the tree of interface objects below `object` (or each element of `objects`) and
// translates their texts.
void _mrvlocalizeStringsInObject(NSObject* object, const std::string& table);
void _mrvlocalizeStringsInObject(const std::vector<NSObjectRef>& objects, const std::string& table);

}  // namespace VLMRVLocalization
