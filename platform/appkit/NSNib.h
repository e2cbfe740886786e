#pragma once
// Interface files ("nibs"): our own XML format (README, "Interface files"), stored as
// Resources/<name>.nib in a bundle and loaded by NSBundle::loadNibNamed.
//
// Loading runs in two steps. First the whole file is checked against the format (well-formed
// XML without a document type declaration, the root <interface version="1">, known elements
// where they may stand, required attributes, unique ids); a file that fails is not loaded at
// all and one log line names the file, the line and the reason. Then the objects are made:
// each element through the runtime (a class="...", cellClass="..." or, on a table column,
// dataCellClass="..." names a subclass known to
// the runtime, including classes created only there), attributes are written through
// key-value coding, then outlets, actions and bindings are connected, and every object that
// answers `awakeFromNib` (and the owner) receives it. A piece that cannot be made or connected
// (unknown class, attribute, outlet, action, or a binding to a missing key) is logged with
// its line and skipped; the rest loads.
//
// Objects of a load that gives no place for the top-level objects live for the process, as
// the platform's do.
//
// Outlets: an owner that is an NSObject takes them through key-value coding; any other
// runtime object through its method "set<Property>:" with the signature NSOutletSetter.
// Actions: the target must answer the selector with NSActionSignature (void(RTObject* sender)).
//
// Threads: main thread only.
#include <string>
#include <string_view>
#include <vector>

#include "foundation/NSBundle.h"
#include "foundation/NSObject.h"

using NSOutletSetter = void(NSObjectRef object);

// Loads Resources/<name>.nib of `bundle`; false (logged) when it is missing or damaged.
bool NSNibLoadFromBundle(const NSBundle& bundle, const std::string& name, RTObject* owner,
                         std::vector<NSObjectRef>* topLevelObjects);
// Loads interface-file text; `name` appears in log lines, `bundle` (may be null) gives images.
bool NSNibLoadData(std::string_view xml, const std::string& name, const NSBundle* bundle, RTObject* owner,
                   std::vector<NSObjectRef>* topLevelObjects);

// Registers every interface class in the runtime, so NSClassFromString finds them before the
// first instance is made. Loading calls it; hosts may call it at start.
void registerAppKitClasses();
