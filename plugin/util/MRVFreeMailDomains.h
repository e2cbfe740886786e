#pragma once
// Mail domains whose senders are people, not the company that runs the mail service
// (gmail.com, web.de, proton.me, …): the sources that show a company's picture skip them. The
// list is the bundle resource FreeMailDomains.txt, read once, plus the setting
// MRVFreeMailDomains (an array of domains, or one string of domains separated by commas or
// blanks), read at each call.
//
// Threads: any.
#include <string>

class MRVSettings;

inline constexpr const char* kMRVFreeMailDomainsKey = "MRVFreeMailDomains";

// Whether `domain` (any letter case, a trailing dot allowed) is a listed domain or below one.
bool MRVIsFreeMailDomain(const std::string& domain, const MRVSettings& settings);
