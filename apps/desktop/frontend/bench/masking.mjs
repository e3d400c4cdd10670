// Masking a 120,000-character CV before it is kept on this computer
// (target: 50 ms or less). Run: node bench/masking.mjs
import { findName, maskPersonalDetails, prepareKeptText } from "../src/lib/sessionFiles/masking.js";
import { measure } from "./timing.mjs";

const TARGET_MS = 50;

function cv(length) {
  const head = [
    "Priya Raman Iyer",
    "Senior Backend Engineer",
    "Residential Address: 14 Lake View Road, Bengaluru 560001",
    "Date of Birth: 04/11/1991 | Gender: Female | Nationality: Indian",
    "Phone: +91 98450 12345 • Email: priya.iyer@example.in • linkedin.com/in/priya-iyer • https://priya.dev",
    "PAN: ABCPI1234K   Passport No: Z1234567",
    "",
  ].join("\n");
  const paragraph = [
    "Led the migration of the payments ledger to an event-sourced design; cut reconciliation time from 6 hours to 40 minutes.",
    "Priya mentored four engineers and ran the on-call rotation for the settlement services (2019 - 2023).",
    "Built a rate limiter in Go serving 120k requests per second; wrote the design notes at github.com/priya-iyer/limiter.",
    "Contact for references: ops-team@example.com or call 080 4123 5678 during office hours.",
    "Skills: Go, Rust, PostgreSQL, Kafka, Kubernetes, gRPC, observability with OpenTelemetry.",
    "",
  ].join("\n");
  let out = head;
  while (out.length < length) out += paragraph;
  return out.slice(0, length);
}

const text = cv(120000);
const name = findName(text);
const mask = measure(() => maskPersonalDetails(text, name), 40);
const whole = measure(() => prepareKeptText(text, { findTheName: true }), 40);
const hostile = "98765 43210 x@y.io www.a.b Date of Birth: 1 | Address: 2\n".repeat(100000);
const bad = measure(() => prepareKeptText(hostile, { findTheName: true }), 10);
const f = (v) => v.toFixed(2);
console.log(`masking a ${text.length}-character CV: median ${f(mask.median)} ms, p95 ${f(mask.p95)} ms, max ${f(mask.max)} ms (target <= ${TARGET_MS} ms, ${mask.median <= TARGET_MS ? "met" : "missed"})`);
console.log(`finding the name, masking, normalising and cutting: median ${f(whole.median)} ms, p95 ${f(whole.p95)} ms`);
console.log(`${(hostile.length / 1e6).toFixed(1)} MB of phone numbers, e-mails, links and labels: median ${f(bad.median)} ms, max ${f(bad.max)} ms`);
