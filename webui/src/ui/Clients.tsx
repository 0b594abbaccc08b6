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
    setNotice(reply.ok ? { kind: "ok", text: `Client ${id} disconnected` } : { kind: "error", text: reply.error });
    load();
  };

  const clients = list?.clients ?? [];
  return (
    <main class="page">
      <Card title={`Connected clients (${clients.length})`} actions={<button onClick={load}>Refresh</button>}>
        <table class="list-table">
          <thead>
            <tr>
              <th>#</th>
              <th>Address</th>
              <th>Where</th>
              <th />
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
                    <button class="quiet" onClick={() => disconnect(c.id)}>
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
