// A client written only against the types generated from the served API document: register,
// sign in, list users, create a property with a room and a picture, book the room, read the
// booking with its records, sign out. Usage: node client.js BASE_URL
import { Client } from "./typed_fetch";

// What the program needs of Node's globals.
declare const process: { argv: string[]; exit(code: number): never };

function check(condition: boolean, what: string): void {
  if (!condition) throw new Error(`unexpected answer: ${what}`);
}

// The eight bytes a PNG starts with, and a little more.
const picture = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0]);

async function main(): Promise<void> {
  const [base] = process.argv.slice(2);
  if (!base) throw new Error("usage: client.js BASE_URL");
  // The document the types were generated from, as the service serves it.
  const api = new Client(base, await (await fetch(base + "/openapi.json")).json());

  const email = "client@example.com";
  const registered = await api.send("post", "/api/v1/auth/register", {
    json: { email, password: "change-me", nama: "Client", role_id: 1 },
  });
  const userId: number = registered.data.id;

  const signedIn = await api.send("post", "/api/v1/auth/login", {
    json: { email, password: "change-me" },
  });
  const token: string = signedIn.data.access_token;
  check(signedIn.data.token_type === "Bearer", "token_type");
  // An absolute Unix time, not a duration.
  check(signedIn.data.expires_in > Date.now() / 1000, "expires_in");
  check(signedIn.data.user.email === email, "signed-in user");
  check(signedIn.data.akses_level.role.id === 1, "signed-in role");

  const users = await api.send("get", "/api/v1/users/", { token });
  check((users.data ?? []).some((u) => u.id === userId), "users list");
  check(users.pagination.total_data >= 1, "users pagination");

  const property = await api.send("post", "/api/v1/prop/", {
    token,
    json: { title: "Villa Client", owner_id: userId, address: "Jl. Test 1" },
  });
  const propertyId: number = property.data.id;
  const room = await api.send("post", "/api/v1/rooms/", {
    token,
    json: { property_id: propertyId, room_number: "101" },
  });

  const form = new FormData();
  form.append("property_id", String(propertyId));
  form.append("room_id", String(room.data.id));
  form.append("gambar", new Blob([picture], { type: "image/png" }), "room.png");
  const uploaded = await api.send("post", "/api/v1/gambars/", { token, form });
  check(uploaded.data.path.endsWith(".png"), "picture address");

  const described = await api.send("get", "/api/v1/prop/{id}", { token, id: propertyId });
  check(described.data.user.id === userId, "property owner");
  check((described.data.gambar ?? []).some((g) => g.id === uploaded.data.id), "property pictures");

  const order = await api.send("post", "/api/v1/orders/", {
    token,
    json: {
      user_id: userId,
      property_id: propertyId,
      room_id: room.data.id,
      tenant_id: userId,
      hrg_value: 250.5,
      start_date: "2025-01-02 14:00:00",
      end_date: "2025-01-05 12:00:00",
      status: "booked",
    },
  });
  check(order.data.start_date === "2025-01-02T14:00:00Z", "order start date");

  const read = await api.send("get", "/api/v1/orders/{id}", { token, id: order.data.id });
  check(read.data.property.title === "Villa Client", "order property");
  check(read.data.room.room_number === "101", "order room");
  check(read.data.user.email === email && read.data.tenant.id === userId, "order people");
  check(read.data.end_date === "2025-01-05T12:00:00Z", "order end date");

  const orders = await api.send("get", "/api/v1/orders/", { token });
  const row = (orders.data ?? []).find((o) => o.id === order.data.id);
  check(row?.property_title === "Villa Client" && row.room_number === "101", "order list names");

  await api.send("post", "/api/v1/auth/logout", { token });
  const refused = await api.send("get", "/api/v1/auth/check_token", { token }, 401);
  check(refused.data === null, "signed-out token");
  console.log("client: every answer matched the document");
}

main().catch((error: unknown) => {
  console.error(error instanceof Error ? error.message : error);
  process.exit(1);
});
