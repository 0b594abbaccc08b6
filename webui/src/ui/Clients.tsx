import { useEffect, useState } from "preact/hooks";
import { getJson, postJson } from "../api";
import { Card, NoticeLine, type Notice } from "./common";

export interface ClientList {
  count: number;
  clients: { id: string; ip: string; local: boolean }[];
}

// The connected UI clients; the list follows the "clients" events while the stream is live.
export function Clients({ live }: { live: ClientList | null }) {
  const [list, setList] = useState<ClientList | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const load = async () => {
    const reply = await getJson<ClientList>("/api/clients");
    if (reply.status === 200) setList(reply.body);
    else setNotice({ kind: "error", text: reply.error });
  };
  useEffect(() => void load(), []);
  useEffect(() => {
    if (live) setList(live);
  }, [live]);

  const disconnect = async (id: string) => {
    const reply = await postJson(`/api/clients/${encodeURIComponent(id)}/disconnect`);
    setNotice(
      reply.ok
        ? { kind: "ok", text: `Client ${id}'s connection was ended. If its page is still open, it connects again in about 2 s as a new client.` }
        : { kind: "error", text: reply.error },
    );
    load();
  };

  const clients = list?.clients ?? [];
  return (
    <main class="page clients">
      <h1 class="page-title">Clients</h1>
      <Card title={`Connected clients (${clients.length})`} actions={<button onClick={load}>Refresh</button>}>
        <p class="muted clients-note">
          Disconnect ends a browser's current connection only: a page left open reconnects by itself about 2 s later
          and appears here as a new client. To keep another computer out, change the UI password on the Account
          screen: that logs every browser out.
        </p>
        <table class="list-table">
          <thead>
            <tr>
              <th>#</th>
              <th>Address</th>
              <th>Where</th>
              <th>
                <span class="visually-hidden">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {clients.map((c) => (
              <tr>
                <td>{c.id}</td>
                <td>{c.ip}</td>
                <td>{c.local ? "this computer" : "remote"}</td>
                <td>
                  {c.local ? null : (
                    <button class="quiet" onClick={() => disconnect(c.id)} aria-label={`Disconnect client ${c.id} (${c.ip})`}>
                      Disconnect
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        <NoticeLine notice={notice} />
      </Card>
    </main>
  );
}
