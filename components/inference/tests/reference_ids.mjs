// The ids the reference JavaScript tokenizer gives for each test string.
// usage: node reference_ids.mjs TOKENIZERS_MODULE TOKENIZER_JSON STRINGS_JSON OUT_JSON
import { readFileSync, writeFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

const [modulePath, tokenizerPath, stringsPath, outPath] = process.argv.slice(2);
const { Tokenizer } = await import(pathToFileURL(modulePath).href);
const tokenizer = new Tokenizer(JSON.parse(readFileSync(tokenizerPath, "utf8")), {});
const strings = JSON.parse(readFileSync(stringsPath, "utf8"));
const ids = strings.map((s) => Array.from(tokenizer.encode(s, { add_special_tokens: false }).ids));
writeFileSync(outPath, JSON.stringify(ids));
