// Loads the cookieless visit counter of the public website. It stays out of
// the way under Global Privacy Control or Do Not Track, and on any host but
// the one its tag names, so it never counts inside the desktop program.
(function () {
  var tag = document.currentScript;
  if (!tag) return;
  var nav = navigator;
  var dnt = nav.doNotTrack === "1" || nav.doNotTrack === "yes" || window.doNotTrack === "1" || nav.msDoNotTrack === "1";
  if (nav.globalPrivacyControl === true || dnt) return;
  var domain = tag.getAttribute("data-domain");
  var site = tag.getAttribute("data-website-id");
  if (!domain || !site || location.hostname !== domain) return;
  var counter = document.createElement("script");
  counter.defer = true;
  counter.src = "/_c/c.js";
  counter.setAttribute("data-website-id", site);
  counter.setAttribute("data-host-url", location.origin + "/_c");
  counter.setAttribute("data-domains", domain);
  counter.setAttribute("data-do-not-track", "true");
  document.head.appendChild(counter);
})();
