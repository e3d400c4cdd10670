// The product pages of the website.
export const PRODUCT = [
  { path: "/how-it-works", title: "How Brisvander works", description: "From the sound of a call to an answer card: what happens on your computer, step by step.", tour: "live-answers", sections: [
    { h: "1. It listens", body: ["Brisvander captures your microphone and the sound your computer plays, cleans the echo and noise, and keeps only speech."] },
    { h: "2. It transcribes", body: ["Speech becomes text on the device, or, with a remote account, through a cloud speech service (Deepgram, ElevenLabs, OpenAI, Gemini or Sarvam)."] },
    { h: "3. It notices questions", body: ["Each turn is checked for questions, including several in one turn and follow-ups that depend on an earlier question."] },
    { h: "4. It finds the passage", body: ["Your kept folders, session files and notes are searched on this computer: keywords, code terms and on-device embeddings, then a reranker."] },
    { h: "5. It shows an answer card", body: ["A short answer, drawn first from the passage that answers the question, appears while the conversation goes on, in the main window or the compact window on top of the call."] },
  ] },
  { path: "/facts", title: "Brisvander facts", description: "The short version: what it is, what it runs on and what it sends.", sections: [
    { h: "At a glance", body: [
      "- What: a desktop assistant for live conversations such as interviews, calls and meetings.",
      "- Runs on: Linux on x86-64, X11 or Wayland, PulseAudio or PipeWire.",
      "- Made of: one native process with a web front end in GTK and WebKitGTK windows.",
      "- Answers from: your kept folders, session files, notes and kept conversations.",
      "- On the device: speech recognition, search, reranking and text recognition.",
      "- Sends: only what you choose (model downloads, a cloud speech service, a remote account), and records every byte.",
      "- Licence texts: [open-source software inside it](/open-source).",
    ] },
  ] },
  { path: "/faq", title: "Frequently asked questions", description: "Answers to the questions people ask about Brisvander.", sections: [
    { h: "Which systems does it run on?", body: ["Linux on x86-64. There is no installer for macOS or Windows yet. See [System requirements](/help/system-requirements)."] },
    { h: "Does it join my call?", body: ["No. It listens on your computer; nobody sees a bot in the call. Tell the others that it listens."] },
    { h: "Does anything leave my computer?", body: ["Not by default: the account service runs on your computer. Model downloads, a cloud speech service or a remote account send data only when you choose them, and every byte is recorded. See [Privacy and security](/privacy-and-security)."] },
    { h: "Can I use it in a job interview?", body: ["Only where the interviewer allows it. See [Can I use AI in a job interview?](/guides/can-i-use-ai-in-a-job-interview)."] },
    { h: "Which files can it read?", body: ["PDF, DOCX, PPTX, XLSX, CSV, HTML, RTF, plain text and source code, and scanned pages through on-device text recognition."] },
    { h: "Can I follow a session on my phone?", body: ["Not yet: it needs a phone signed in to a remote account, and this version can't sign a phone in. See [Use your phone as a second screen](/help/use-your-phone-as-a-second-screen)."] },
    { h: "What does it cost?", body: ["The program is built from its source code on your computer. A remote account service, if you use one, sets its own terms."] },
  ] },
  { path: "/install", title: "Install Brisvander", description: "Build and run Brisvander on Debian 12 with two commands.", sections: [
    { h: "On Debian 12", body: [
      "As root, or with sudo, from the folder of the source code:",
      "```make run    # installs what is missing, builds, and launches the program\nmake test   # installs what is missing, builds, and runs every test",
      "Both call `scripts/bootstrap`, which installs the Debian and npm packages the build needs and does nothing when everything is present.",
    ] },
    { h: "Then", body: ["Follow [Set up Brisvander](/help/set-up-brisvander) to sign in and connect this computer."] },
    { h: "macOS and Windows", body: ["There are no installers for them yet: [macOS](/downloads/Brisvander-for-macOS-PLACEHOLDER.txt), [Windows](/downloads/Brisvander-for-Windows-PLACEHOLDER.txt)."] },
  ] },
  { path: "/privacy-and-security", title: "Privacy and security", description: "Where your conversations and files are kept, and what ever leaves your computer.", tour: "private", sections: [
    { h: "Kept on your computer", body: ["The search index, kept conversations, notes, screenshots and private sessions live in your data folder. Private items are sealed with AES-256-GCM under keys kept in the desktop's secret store."] },
    { h: "One gate for the network", body: ["Every outgoing request passes one gate that records the bytes sent and received. Settings → This computer lists them, so you can see what left and where."] },
    { h: "Downloads are checked", body: ["Models and the inference library are downloaded over HTTPS and checked against pinned digests before use."] },
    { h: "Your choice of cloud", body: ["Cloud speech and cloud answers are off until you choose them. With the account service built into the program nothing is sent for sign-in."] },
  ] },
  { path: "/security", title: "Security", description: "How to report a security problem, and how Brisvander protects your data.", sections: [
    { h: "Report a problem", body: ["Write to security@brisvander.app. The contact is also in [security.txt](/.well-known/security.txt)."] },
    { h: "How it is built", body: [
      "- Every command a page calls is checked against the permissions of its window.",
      "- Every page goes out with a content security policy; only the program's own scripts run.",
      "- Outside input is bounded and checked at the edge: sizes capped, paths kept beneath their folder.",
      "- Secrets are kept in the desktop's secret store, never in plain files or logs.",
    ] },
  ] },
  { path: "/changelog", title: "Changes", description: "What is new in each version of Brisvander.", sections: [
    { h: "0.11.1", body: [
      "- Live sessions with a sound check, session files, answer cards and a compact answers window.",
      "- Kept folders with indexing, watching and on-device search; text recognition of scanned pages.",
      "- Practice from notes, earlier private sessions and session files, with answers read aloud.",
      "- A live session is published over the live relay of a remote account, for a second screen once phones can sign in.",
      "- This website, with its guides and help, inside the program.",
    ] },
  ] },
  { path: "/compare/general-ai-chat-assistants", title: "Brisvander and general AI chat assistants", description: "How a live conversation assistant differs from a chat assistant.", sections: [
    { h: "Different jobs", body: ["A chat assistant answers what you type. Brisvander listens to a conversation, notices the questions itself and answers from your own files, while you keep talking."] },
    { h: "Side by side", body: [
      "- Input: a chat assistant takes typed prompts; Brisvander takes the sound of the call.",
      "- Sources: a chat assistant answers from its training and the web; Brisvander first from your material, whose passages you can look up in Knowledge.",
      "- Where it runs: a chat assistant runs on a server; Brisvander's search and speech recognition run on your computer.",
    ] },
  ] },
  { path: "/contact", title: "Contact", description: "How to reach the people who make Brisvander.", sections: [
    { h: "Write to us", body: [
      "- Questions and feedback: hello@brisvander.app",
      "- Privacy requests: privacy@brisvander.app",
      "- Security problems: security@brisvander.app",
    ] },
    { h: "Were you in a conversation?", body: ["If someone used Brisvander in a conversation with you, use the [participant request](/participant-request) page."] },
  ] },
];
