// The help articles: the real steps of the program as it is.
export const HELP = [
  {
    slug: "set-up-brisvander",
    title: "Set up Brisvander",
    description: "Build and open Brisvander on a Linux computer, sign in and connect this computer.",
    sections: [
      { h: "Build and open it", body: [
        "Brisvander runs on Linux on x86-64. On a Debian 12 computer, from the folder of the source code, run the two commands of the [install page](/install): `make run` builds the program and opens it, `make test` builds it and runs its tests. Both install what is missing first.",
      ] },
      { h: "Sign in", body: [
        "Brisvander opens its main window on the sign-in page. By default your account lives on this computer itself, with one local workspace and user: press \"Sign in\" and it signs you in here at once, with nothing sent anywhere.",
        "With a remote account service set instead, the page shows a code, and you approve it on a phone or in a browser where you are already signed in.",
      ], shot: "/help/set-up-brisvander/sign-in" },
      { h: "Finish setting up", body: [
        "Signing in also connects this computer: it gets its own key, kept in the desktop's secret store. Home then shows the checklist \"Finish setting up\" with what is left:",
        "- Keep a folder of your notes or code under Knowledge: see [Add files and folders](/help/add-files-and-folders).",
        "- Download the on-device models. Brisvander fetches the models it is missing by itself, each checked against its published digest; Home shows how far the download is.",
        "- Run a sound check: see [Allow microphone and system audio](/help/allow-microphone-and-system-audio).",
        "Then try a practice session, and a live one: see [Start a live session on a call](/help/start-a-live-session-on-a-call).",
      ], shot: "/help/set-up-brisvander/finish-setting-up" },
    ],
  },
  {
    slug: "allow-microphone-and-system-audio",
    title: "Allow microphone and system audio",
    description: "Check that Brisvander hears your microphone and the other side of a call through the sound server.",
    sections: [
      { h: "Two sources", body: [
        "A live session listens to two sources: your microphone (you) and the sound the computer plays (the other people on the call). Brisvander reads both from the sound server, PulseAudio or PipeWire, or from ALSA.",
      ] },
      { h: "The microphone", body: [
        "Brisvander uses the microphone your system uses. Settings → This computer → Microphone names it; to use another one, choose it in the system's sound settings (Open sound settings there opens them where a sound settings program is installed), or during a session on the Live page, beside its sound.",
      ] },
      { h: "Run the sound check", body: [
        "Press \"Check sound\" under Microphone, or open Live, where \"Check sound before you start\" runs by itself. Brisvander plays a short, quiet tone and listens: nobody needs to speak. Each source then says \"Ready\", or \"Needs a fix\" with what to do, such as unmuting the microphone or making the computer's sound play to the default output.",
        "If the computer has no sound server at all, the check says so and gives the command that installs one.",
      ], shot: "/help/allow-microphone-and-system-audio/sound-check" },
      { h: "During a session", body: [
        "While a session runs, the live page shows each source's state, such as \"Hears you\" and \"Hears the other side\". \"Play test audio\" plays a recorded question through your speakers and says whether Brisvander heard it, wrote it down, found the question and answered. If your microphone also hears the other side, the page says so: headphones stop the echo.",
      ] },
    ],
  },
  {
    slug: "add-files-and-folders",
    title: "Add files and folders",
    description: "Keep folders on this computer so Brisvander can find answers in your notes, documents and code.",
    sections: [
      { h: "Keep a folder", body: [
        "Open Knowledge and press \"Keep a folder\", then choose the folder. Before anything is read, Brisvander says how many files it holds, about how many passages they make, how long indexing takes and which files it leaves out. Press \"Keep this folder\" to go on.",
        "Brisvander then reads the files on this computer, builds a search index and watches the folder, so changes are picked up while it runs and caught up at the next start.",
        "Reading needs the on-device search model. Kept while the model waits for the internet, the folder waits in its card and is read once the model is here, also if you quit Brisvander or sign out before then; \"Stop keeping\" calls it off.",
        "It reads PDF, DOCX, PPTX, XLSX, CSV, HTML, RTF, plain text and source code. Scanned pages are read with on-device text recognition.",
      ], shot: "/help/add-files-and-folders/keep-a-folder" },
      { h: "What it skips", body: [
        "Files that a .gitignore or .ignore rule excludes, and files named like secrets, are left out. Passwords, keys and tokens found in a file are masked before the text is indexed. Files that cannot be read are listed with the reason.",
      ] },
      { h: "Search what you keep", body: [
        "Type a question into \"Search your material\" at the top of Knowledge. Brisvander shows the passages that hold your words or answer it, best first, and the less close ones apart; when none comes close, it says \"Nothing matched closely.\" and shows the closest passages. Each comes with its file and its lines or page; \"Open the file\" shows the whole file. There, \"Save a copy\" asks where to save it, starting in your Documents folder, and for a text, Word, PowerPoint or Excel file \"Open in another app\" opens it in the program your desktop uses for its type.",
      ], shot: "/tour/ask" },
      { h: "Session files", body: [
        "For one conversation, add session files on the live page: a CV, a job description, an agenda or a proposal. Answers draw on them first during that session.",
      ] },
    ],
  },
  {
    slug: "private-sessions",
    title: "Private sessions",
    description: "A private session stays on this computer: what it keeps and what it never sends.",
    sections: [
      { h: "What private means", body: [
        "A private session is kept only on this computer, sealed with a key of its own in the desktop's secret store. It is never copied to the account.",
        "Answers come from the on-device search and models. What the live relay carries of a private session for a second screen is sealed with a key that only the link's fragment carries.",
      ] },
      { h: "Where to find them", body: [
        "History lists them under \"Private sessions on this computer\". Each opens with its summary, its questions and answers, and what left this computer while it ran; you can delete it there.",
      ], shot: "/tour/private" },
      { h: "What left this computer", body: [
        "Settings → This computer keeps a record of every byte that left the computer and what it was, so you can check a private session sent nothing you did not expect.",
      ] },
    ],
  },
  {
    slug: "start-a-live-session-on-a-call",
    title: "Start a live session on a call",
    description: "Start Brisvander before the call, check the sound, and read answer cards while you talk.",
    sections: [
      { h: "Before the call", body: [
        "Open Live. Choose the kind of session, where answers come from and whether the others are on a call or in the room, and add session files for this conversation. \"Check sound before you start\" runs by itself. [Tell the others](/help/tell-the-others-before-you-start) that an assistant listens, and tick that you have.",
      ] },
      { h: "During the call", body: [
        "Press Start. Brisvander transcribes both sides, notices the questions and shows an answer card for each, drawn first from the passage of your files that answers it. Settings → Answers sets whether questions you ask yourself get answers too.",
        "The compact answers window shows the newest answers in a small window you can keep on top of the call.",
      ], shot: "/tour/live-answers" },
      { h: "After the call", body: [
        "Press End: the page shows the session's summary. History keeps private sessions and kept conversations on this computer, and sessions you saved to your account under \"On your account\".",
      ] },
    ],
  },
  {
    slug: "system-requirements",
    title: "System requirements",
    description: "What Brisvander needs: Linux on x86-64, a desktop session, a sound server and a secret store.",
    sections: [
      { h: "This version", body: [
        "- Linux on x86-64, built on Debian 12.",
        "- A desktop session on X11 or Wayland.",
        "- PulseAudio or PipeWire (or ALSA) for sound.",
        "- The desktop's secret store (Secret Service over D-Bus, such as GNOME Keyring).",
        "- Disk space for the on-device models, which it downloads on first use.",
      ] },
      { h: "Limits on Wayland", body: [
        "Global live shortcuts work on X11 only: on Wayland, Settings and Live say so and offer no keys to change. The compact window offers neither \"Keep on top\" nor letting clicks pass through on Wayland, where no app can keep its window above the others.",
      ] },
      { h: "Other systems", body: [
        "There is no installer for macOS or Windows yet, and no phone or browser can sign in to follow a session: see [Use your phone as a second screen](/help/use-your-phone-as-a-second-screen).",
      ] },
    ],
  },
  {
    slug: "tell-the-others-before-you-start",
    title: "Tell the others before you start",
    description: "Say that an assistant listens before a call, and respect the rules of interviews and exams.",
    sections: [
      { h: "Say it first", body: [
        "Brisvander listens to everyone on the call. Tell the others before you start, and ask whether they agree. In many places recording or transcribing a call needs everyone's consent.",
      ] },
      { h: "Follow the rules of the room", body: [
        "Many interviews, exams and tests forbid outside help. Where they do, use Brisvander to prepare and practise, not during the conversation.",
      ] },
      { h: "If someone asks about it", body: [
        "A participant can ask what was kept on the [participant request](/participant-request) page.",
      ] },
    ],
  },
  {
    slug: "test-with-a-friend-on-a-call",
    title: "Test with a friend on a call",
    description: "A short rehearsal call with a friend shows that both sides are heard and answers come in time.",
    sections: [
      { h: "Set it up", body: [
        "Start a call with a friend in your usual call app. Open Live in Brisvander, add a session file or two, and wait for \"Check sound before you start\" to say both sources are ready.",
      ] },
      { h: "Ask real questions", body: [
        "Ask your friend to ask the questions you expect. Watch for an answer card for each one, and check that the transcript shows both voices.",
      ] },
      { h: "What to fix", body: [
        "- Only your voice appears: the call plays through another output; see [Allow microphone and system audio](/help/allow-microphone-and-system-audio).",
        "- Answers are thin: add the documents they should come from under Knowledge.",
      ] },
    ],
  },
  {
    slug: "use-your-phone-as-a-second-screen",
    title: "Use your phone as a second screen",
    description: "Why no phone or browser can follow a live session in this version yet.",
    sections: [
      { h: "What it needs", body: [
        "The second screen goes through the live relay of a remote account service, and the phone or browser must be signed in to that account. This version of Brisvander can't sign a phone or a browser in: its pages have no password, passkey or recovery-code sign-in yet, and a code is approved only where you are signed in already. Until then no phone can follow a session, and the live page offers no code for one.",
        "With the account on this computer there is no second screen at all: the session runs on the computer alone.",
      ] },
      { h: "What it will show", body: [
        "Once a phone can sign in, a phone that follows a session will see its questions and answers in the order they are published, and a question typed there will be answered by the computer in the same session. Nothing here needs doing until then.",
        "A private session's events will be sealed with a key that never reaches a server.",
      ], shot: "/tour/phone" },
    ],
  },
];
