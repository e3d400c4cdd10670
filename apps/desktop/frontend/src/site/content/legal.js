// The legal texts of the website and the program.
export const LEGAL = [
  { slug: "terms", title: "Terms of use", description: "The terms for using Brisvander and this website.", sections: [
    { h: "The program", body: ["Brisvander is provided as it is, without warranty. You are responsible for how you use it, including telling the people you talk with that it listens and following the rules of interviews and exams."] },
    { h: "Accounts", body: ["With the account service built into the program your account exists only on your computer. With a remote account service, its operator's terms apply as well."] },
    { h: "Open-source parts", body: ["The program contains open-source software under its own licences: see [Open source](/open-source)."] },
  ] },
  { slug: "privacy-policy", title: "Privacy policy", description: "What Brisvander keeps, where, and what it sends.", sections: [
    { h: "On your computer", body: ["Transcripts, kept conversations, notes, screenshots, the search index and private sessions are kept in your data folder on this computer, sealed where they are private."] },
    { h: "What leaves the computer", body: [
      "- Model downloads from public model hosts, checked against their digests.",
      "- Audio to a cloud speech service, only when you choose one and give its credentials.",
      "- Requests to a remote account service, only when you set one up.",
      "Every byte that leaves is recorded in Settings → This computer.",
    ] },
    { h: "This website", body: ["The website sets no cookies. Its visit counter keeps no personal data, and does nothing under Global Privacy Control or Do Not Track. See [Cookies](/legal/cookies)."] },
    { h: "Your requests", body: ["Write to privacy@brisvander.app, or use the [participant request](/participant-request) page."] },
  ] },
  { slug: "cookies", title: "Cookies", description: "The website sets no cookies.", sections: [
    { h: "No cookies", body: ["This website sets no cookies. It counts visits without cookies and without personal data, and not at all when your browser sends Global Privacy Control or Do Not Track."] },
    { h: "Browser storage", body: ["The web application keeps your sign-in and your theme in your browser's local storage under keys beginning with \"brisvander.\"; signing out clears the sign-in."] },
  ] },
];
