// The test document as the views expect it.
import { notifyManager } from "@tanstack/react-query";

// The router scrolls on every navigation; the test document cannot.
if (typeof window !== "undefined") window.scrollTo = () => {};

// Query results reach the views in the same turn of promises, so the act
// rounds that tests wait with see them (the library defaults to a timer).
notifyManager.setScheduler(queueMicrotask);

// Each test starts with the data folder where it was.
import { afterEach } from "vitest";
import { forgetDataFolderForTests } from "../lib/dataFolder.js";
afterEach(() => forgetDataFolderForTests());
