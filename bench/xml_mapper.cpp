// The XML-to-dictionary mapper on a 1 MB service reply, beside a bare libxml2 parse of the
// same bytes (a document tree, and events with no handlers). Compare the bytes_per_second.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <string>

#include "sources/OFXMLMapper.h"

namespace {

// A photo list as a REST service answers it: attributes, some text, indentation, ~1 MB.
const std::string& reply() {
  // Built once on first use as a function-local static and shared by all three benchmarks, so each
  // times the same bytes and building them is never timed.
  static const std::string xml = [] {
    std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<rsp stat=\"ok\">\n<photos page=\"1\" pages=\"40\" perpage=\"5000\">\n";
    // Whole photo elements are appended until the string reaches 1 MiB, so it ends a little over
    // 1,048,576 bytes; the closing tags follow, keeping the document well formed.
    for (int i = 0; s.size() < 1024 * 1024; ++i) {
      std::string n = std::to_string(i);
      // Each title holds an escaped ampersand, so every parser also resolves an entity reference
      // per photo.
      s += "\t<photo id=\"5163" + n + "\" owner=\"12037949754@N01\" secret=\"a1b2c3d4" + n +
           "\" server=\"4012\" farm=\"5\" ispublic=\"1\" isfriend=\"0\">\n\t\t<title>Harbour at dusk, number " + n +
           " &amp; more</title>\n\t</photo>\n";
    }
    s += "</photos>\n</rsp>\n";
    return s;
  }();
  return xml;
}

void BM_Mapper(benchmark::State& state) {
  const std::string& xml = reply();
  for (auto _ : state) {
    // A fresh mapper each iteration, so every run maps the whole reply with no state left from the
    // previous one.
    OFXMLMapper mapper;
    mapper.runWithBytes(xml.data(), xml.size());
    if (!mapper.resultantDictionary()) state.SkipWithError("did not map");
    benchmark::DoNotOptimize(mapper.resultantDictionary());
  }
  // Bytes per second comes from iterations times the reply's size, the same measure in all three
  // benchmarks.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_Mapper)->Unit(benchmark::kMillisecond);

void BM_Libxml2Tree(benchmark::State& state) {
  const std::string& xml = reply();
  for (auto _ : state) {
    // XML_PARSE_NONET forbids network access while parsing; building the tree and freeing it are
    // both inside the timed loop.
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
    if (!doc) state.SkipWithError("did not parse");
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_Libxml2Tree)->Unit(benchmark::kMillisecond);

void BM_Libxml2EventsOnly(benchmark::State& state) {
  const std::string& xml = reply();
  // A handler with no callbacks set, so the push parser reports its events to nothing and only the
  // parsing itself is timed.
  xmlSAXHandler none{};
  none.initialized = 1;
  for (auto _ : state) {
    xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&none, nullptr, nullptr, 0, nullptr);
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET);
    // The final argument of 1 marks this chunk as the end of the document, so wellFormed is
    // settled when the call returns.
    xmlParseChunk(ctxt, xml.data(), static_cast<int>(xml.size()), 1);
    if (!ctxt->wellFormed) state.SkipWithError("did not parse");
    xmlFreeParserCtxt(ctxt);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_Libxml2EventsOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
