// Which store a session's files go to: this computer's for private
// sessions and practice on this computer, else the account service's.
import { createAccountSessionFileStore } from "./accountStore.js";
import { createLocalSessionFileStore } from "./localStore.js";

export function sessionFileStoreFor({ local, workspaceId, session }) {
  return local ? createLocalSessionFileStore({ workspaceId }) : createAccountSessionFileStore({ workspaceId, session });
}
