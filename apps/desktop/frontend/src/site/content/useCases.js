// Who it is for: one page per kind of conversation.
export const USE_CASES = [
  { slug: "interviews", title: "Brisvander for interviews", description: "Prepare for interviews from your own CV and notes, and practise out loud.", sections: [
    { h: "Prepare from your own material", body: ["Add your CV, the job description and your notes as session files. Practice asks questions drawn from them and checks your spoken or typed answers against your notes."] },
    { h: "In the interview", body: ["Use Brisvander in an interview only where the interviewer agrees. Many interviews forbid outside help; there, practise before and review after. See [Can I use AI in a job interview?](/guides/can-i-use-ai-in-a-job-interview)."] },
  ] },
  { slug: "meetings", title: "Brisvander for meetings", description: "Answers from your own documents when a question comes up in a meeting, without a bot joining the call.", sections: [
    { h: "No bot in the call", body: ["Brisvander listens on your computer; it does not join the meeting as a participant. Tell the others that it listens."] },
    { h: "Afterwards", body: ["A kept session has its summary, decisions, action items and open questions in History."] },
  ] },
  { slug: "client-calls", title: "Brisvander for client calls", description: "Facts from your proposals, price lists and notes when a client asks.", sections: [
    { h: "The right figure", body: ["Keep the folder of proposals and price lists. When a client asks, the answer card shows the passage it comes from, so you can check it before you say it."] },
  ] },
  { slug: "developers", title: "Brisvander for developers", description: "Questions about your own code answered from the code itself, on this computer.", sections: [
    { h: "Your code as a source", body: ["Keep a repository folder. Brisvander splits source code along its syntax (Java, Rust, Go, Python, TypeScript and more), so a passage is a whole function, not a broken line range."] },
    { h: "Code interviews", body: ["Practise explaining your own projects: see [Explain your own code in an interview](/guides/explain-your-own-code-in-an-interview)."] },
  ] },
  { slug: "presentations-and-proposals", title: "Brisvander for presentations and proposals", description: "Be ready for the questions after a talk or a pitch.", sections: [
    { h: "Questions after the talk", body: ["Add the slides and the proposal as session files. Practice asks the questions an audience is likely to ask about them."] },
  ] },
  { slug: "students-and-learners", title: "Brisvander for students and learners", description: "Quiz yourself from your notes and rehearse a viva or an oral exam.", sections: [
    { h: "Practice from notes", body: ["Keep your notes folder and start a practice session. Weak spots come back until you answer them well."] },
    { h: "Exams", body: ["Use it to prepare. Exams forbid outside help during the exam itself."] },
  ] },
  { slug: "support-and-remote-assistance", title: "Brisvander for support and remote assistance", description: "Find the right passage of a manual while a customer describes the problem.", sections: [
    { h: "Manuals at hand", body: ["Keep the manuals and the known-issues notes. While the customer talks, the answer cards point to the passages that match."] },
  ] },
];
