// A read of the data folder still under way: "Loading..." at first, then,
// once it has taken longer than a read takes, that it waits for the drive
// the folder is on (stopped, asleep, or off the network), never a bare heading.
import { useEffect, useState } from "react";
import { DATA_FOLDER_WAIT_MS, DATA_FOLDER_WAITING } from "../lib/dataFolder.js";

export function LoadingFromDataFolder() {
  const [long, setLong] = useState(false);
  useEffect(() => {
    const t = setTimeout(() => setLong(true), DATA_FOLDER_WAIT_MS);
    return () => clearTimeout(t);
  }, []);
  return <p role="status">{long ? DATA_FOLDER_WAITING : "Loading..."}</p>;
}
