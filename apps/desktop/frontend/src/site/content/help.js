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
        "Brisvander opens its main window on the sign-in page. The desktop app signs in with a code: it shows the code, and you approve it on this computer, or on a phone or in a browser where you are already signed in.",
        "By default the account service runs on this computer itself, with one local workspace and user, so nothing leaves the computer to sign in.",
      ] },
      { h: "Connect this computer", body: [
        "After signing in, Home shows the set-up checklist \"Finish setting up\". Connect this computer first: it gets its own key, kept in the desktop's secret store.",
        "- Add your notes or code under Knowledge: see [Add files and folders](/help/add-files-and-folders).",
        "- Allow the microphone and the computer's sound: see [Allow microphone and system audio](/help/allow-microphone-and-system-audio).",
        "- Try a practice session, then a live one: see [Start a live session on a call](/help/start-a-live-session-on-a-call).",
      ] },
      { h: "On-device models", body: [
        "On first use Brisvander downloads the on-device models it is missing and the inference library, each checked against its published digest. Settings → This computer names every model and says how fast it runs here.",
      ] },
    ],
  },
  {
    slug: "allow-microphone-and-system-audio",
    title: "Allow microphone and system audio",
    description: "Choose the microphone and let Brisvander hear the other side of a call through the sound server.",
    sections: [
      { h: "Two sources", body: [
        "A live session listens to two sources: your microphone (you) and the sound the computer plays (the other people on the call). Brisvander reads both from the sound server, PulseAudio or PipeWire, or from ALSA.",
      ] },
      { h: "Choose the microphone", body: [
        "Open Settings → This computer → Microphone and pick the device. The live page shows a level for each source before you start, so you can see that both are heard.",
      ] },
      { h: "The computer's sound", body: [
        "The other side of a call is captured from the monitor of the output device the call plays through. Play something in the call app or a browser tab and watch the second level move. If it stays flat, check that the call plays through the output you expect.",
      ] },
      { h: "Run the sound check", body: [
        "The sound check on the live page plays a short sample through your speakers and times each step: \"Heard\", \"Transcript\", \"Question detected\" and \"First words\". If a step fails, the check says which one and what helps.",
        "With speakers, Brisvander cleans the echo of the call from your microphone. With headphones there is no echo to clean.",
      ] },
    ],
  },
  {
    slug: "add-files-and-folders",
    title: "Add files and folders",
    description: "Keep folders on this computer so Brisvander can find answers in your notes, documents and code.",
    sections: [
      { h: "Kept folders", body: [
        "Open Knowledge and add a folder. Brisvander reads its files on this computer, builds a search index and watches the folder, so changes are picked up while it runs and caught up at the next start.",
        "It reads PDF, DOCX, PPTX, XLSX, CSV, HTML, RTF, plain text and source code. Scanned pages are read with on-device text recognition.",
      ] },
      { h: "What it skips", body: [
        "Files that its ignore files exclude are left out. Passwords, keys and tokens found in a file are masked before the text is indexed. Files that cannot be read are listed with the reason.",
      ] },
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
        "Answers come from the on-device search and models. A phone that follows a private session gets its events sealed with a key that only the link's fragment carries.",
      ] },
      { h: "Where to find them", body: [
        "History lists private sessions under this computer. Each opens with its conversation, which you can read and delete.",
      ] },
      { h: "What left this computer", body: [
        "Settings → This computer keeps a record of every byte that left the computer and where it went, so you can check a private session sent nothing you did not expect.",
      ] },
    ],
  },
  {
    slug: "start-a-live-session-on-a-call",
    title: "Start a live session on a call",
    description: "Start Brisvander before the call, check the sound, and read answer cards while you talk.",
    sections: [
      { h: "Before the call", body: [
        "Open Live, choose the session files for this conversation and run the sound check. [Tell the others](/help/tell-the-others-before-you-start) that an assistant listens.",
      ] },
      { h: "During the call", body: [
        "Press Start. Brisvander transcribes both sides, notices the questions and shows an answer card for each, drawn from your files with the passages behind it. A question you ask yourself is left alone unless you turn that on in Settings → Answers.",
        "The compact answers window shows the newest answers in a small window you can keep on top of the call.",
      ] },
      { h: "After the call", body: [
        "End the session. It is kept in History with its summary, and a private session stays on this computer only.",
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
        "Global live shortcuts work on X11 only, and the compact window's \"keep on top\" does nothing on Wayland.",
      ] },
      { h: "Other systems", body: [
        "There is no installer for macOS or Windows yet. A phone or another computer's browser can follow a live session as a [second screen](/help/use-your-phone-as-a-second-screen).",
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
        "Start a call with a friend in your usual call app. Open Live in Brisvander, add a session file or two, and run the sound check.",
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
    description: "Follow a live session on a phone or in a browser, and send questions and notes back to the computer.",
    sections: [
      { h: "What it needs", body: [
        "The second screen goes through the live relay of a remote account service. With the account service built into this computer the live page says so plainly, and the session runs on the computer alone.",
      ] },
      { h: "Open the link", body: [
        "The live page shows a QR code. Scan it with the phone, or open the link in a signed-in browser. The phone shows the questions and answers in the order they are published.",
        "For a private session the link carries a key in its fragment, the part after \"#\", which never reaches a server; the events are sealed with it.",
      ] },
      { h: "From the phone", body: [
        "Type a question or add a memory tag from the phone, and the computer answers it in the same session.",
      ] },
    ],
  },
];
