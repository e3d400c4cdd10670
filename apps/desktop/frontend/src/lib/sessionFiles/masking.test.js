import { describe, expect, it } from "vitest";
import { findName, maskPersonalDetails, normaliseText, prepareKeptText, PROFILE_SITES, REMOVED } from "./masking.js";

const CV = `Will Hope
Senior engineer. Will Hope led the platform team; I will hope to keep building.
WILL HOPE also appears in capitals.`;

describe("finding the name at the top of a CV", () => {
  it.each([
    ["Will Hope\nEngineer", "Will Hope"],
    ["\n\n## Anne-Marie O'Neil\n", "Anne-Marie O'Neil"],
    ["José María Pérez Gómez", "José María Pérez Gómez"],
    ["Curriculum Vitae\nWill Hope", null],
    ["Will Hope CV", null],
    ["Madonna", null],
    ["One Two Three Four Five", null],
    ["will hope", null],
    ["Will Hope 2024", null],
    [`${"Abcdefghij ".repeat(6)}Xy`, null],
  ])("%j finds %j", (text, name) => {
    expect(findName(text)).toBe(name);
  });
});

describe("masking personal details", () => {
  it("the name is masked as written in the name line, in every place it stands so", () => {
    const { text, name } = prepareKeptText(CV, { findTheName: true });
    expect(name).toBe("Will Hope");
    expect(text).toBe(`${REMOVED} ${REMOVED}\nSenior engineer. ${REMOVED} ${REMOVED} led the platform team; I will hope to keep building.\nWILL HOPE also appears in capitals.`);
  });

  it("without name finding the name stays", () => {
    expect(prepareKeptText(CV).text).toContain("Will Hope led");
  });

  it("labelled date of birth and gender after a bar keep their labels and lose their values", () => {
    expect(maskPersonalDetails("Date of Birth: 12 March 1990 | Gender: Male")).toBe(`Date of Birth: ${REMOVED} | Gender: ${REMOVED}`);
  });

  it.each([
    ["D.O.B. - 01/02/1993", `D.O.B. - ${REMOVED}`],
    ["• Marital Status: Single; Religion – None", `• Marital Status: ${REMOVED}; Religion – ${REMOVED}`],
    ["Skills  Nationality: Indian  Languages: Tamil", `Skills  Nationality: ${REMOVED}  Languages: Tamil`],
    ["Father's Name: Ravi Kumar", `Father's Name: ${REMOVED}`],
    ["Passport No.: Z1234567", `Passport No.: ${REMOVED}`],
    ["Aadhar Number: 1234 5678 9012", `Aadhar Number: ${REMOVED}`],
    ["Agenda: hiring plan", "Agenda: hiring plan"],
    ["Company name: Acme", "Company name: Acme"],
  ])("labelled field %j", (line, masked) => {
    expect(maskPersonalDetails(line)).toBe(masked);
  });

  it.each([
    ["Call +44 20 7946 0958 12 today", `Call ${REMOVED} today`],
    ["Mobile: (0803) 555-0199", `Mobile: (${REMOVED}`],
    ["Order 123 456 789 shipped", "Order 123 456 789 shipped"],
    ["Team of 12 in 2019", "Team of 12 in 2019"],
  ])("phone numbers: %j", (line, masked) => {
    expect(maskPersonalDetails(line)).toBe(masked);
  });

  it("a 14-digit phone with spaces is masked and a 9-digit number is not", () => {
    expect(maskPersonalDetails("+91 98 7654 3210 12")).toBe(REMOVED);
    expect(maskPersonalDetails("987 654 321")).toBe("987 654 321");
  });

  it("e-mails, links, profile links, tax numbers and address lines", () => {
    const text = [
      "Permanent Address: 4 Park Lane, Pune",
      "Addr. - 9 Hill Road",
      "Write to will.hope+cv@mail.example.co.uk or see https://will.example.org/about and www.hope.dev.",
      "Profiles: linkedin.com/in/willhope, github.com/whope, uk.linkedin.com/in/wh",
      "PAN ABCDE1234F and abcde1234f",
      "Location of the office is central.",
    ].join("\n");
    expect(maskPersonalDetails(text).split("\n")).toEqual([
      REMOVED,
      REMOVED,
      `Write to ${REMOVED} or see ${REMOVED} and ${REMOVED}.`,
      `Profiles: ${REMOVED}, ${REMOVED}, ${REMOVED}`,
      `PAN ${REMOVED} and abcde1234f`,
      "Location of the office is central.",
    ]);
    expect(PROFILE_SITES).toHaveLength(12);
  });

  it("long white space becomes a blank line or two spaces", () => {
    expect(maskPersonalDetails("a \t \n  b    c")).toBe("a\n\nb  c");
  });

  it("5 MB of digits, addresses and e-mails is masked in the first 120,000 characters only", () => {
    const hostile = "98765 43210 x@y.io Address: 2\n".repeat(180000);
    const { text, truncated } = prepareKeptText(hostile, { findTheName: true });
    expect(hostile.length).toBeGreaterThan(5 * 1024 * 1024);
    expect(truncated).toBe(true);
    expect(text.length).toBeLessThanOrEqual(30000);
    expect(text).not.toMatch(/@|\d{5}/);
    const digits = prepareKeptText("7".repeat(5 * 1024 * 1024));
    expect(digits.text).toHaveLength(30000);
  });
});

describe("normalising the kept text", () => {
  it("line breaks, spaces, blank lines and the cut at 30,000 characters", () => {
    expect(normaliseText(" a\r\nb \t c \r\r\r\n\n d ")).toEqual({ text: "a\nb c\n\nd", truncated: false });
    const long = normaliseText(`${"x".repeat(29999)} yyyy`);
    expect(long).toEqual({ text: "x".repeat(29999), truncated: true });
  });
});
