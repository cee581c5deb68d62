// A client made by @hey-api/openapi-ts from the served API document: a booking, then the
// failures a client must handle, every answer checked against what the document declares for
// its status. Usage: node flow.js BASE_URL
import { AnswerCheck, Document } from "./answer_check";
import { client } from "./gen/client.gen";
import * as api from "./gen/sdk.gen";

declare const process: { argv: string[]; exit(code: number): never };

interface Outcome {
  data?: unknown;
  error?: unknown;
  response: Response;
}

let check: AnswerCheck;

// The answer must have `status` and be what the document declares for it.
async function expect<R extends Outcome>(
  path: string,
  method: string,
  status: number,
  call: Promise<R>,
): Promise<R> {
  const outcome = await call;
  const where = `${method.toUpperCase()} ${path}`;
  const body = outcome.data ?? outcome.error;
  if (outcome.response.status !== status)
    throw new Error(`${where}: status ${outcome.response.status}, expected ${status}: ${JSON.stringify(body)}`);
  const fault = check.check(path, method, status, body, outcome.response.headers);
  if (fault !== undefined) throw new Error(`${fault}\n${JSON.stringify(body)}`);
  if (outcome.response.headers.get("X-Request-Id") === null) throw new Error(`${where}: no X-Request-Id`);
  return outcome;
}

function ensure(condition: boolean, what: string): void {
  if (!condition) throw new Error(`unexpected answer: ${what}`);
}

function message(outcome: Outcome): string {
  const body = outcome.error as { meta?: { message?: string } } | undefined;
  return body?.meta?.message ?? "";
}

// Eight bytes of a PNG's signature, and a little more.
const picture = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0]);

async function main(): Promise<void> {
  const [base] = process.argv.slice(2);
  if (!base) throw new Error("usage: flow.js BASE_URL");
  check = new AnswerCheck((await (await fetch(base + "/openapi.json")).json()) as Document);
  client.setConfig({ baseUrl: base });
  const bearer = (token: string) => ({ Authorization: `Bearer ${token}` });

  const email = "generated@example.com";
  const registered = await expect(
    "/api/v1/auth/register",
    "post",
    200,
    api.createUserByRegistration({ body: { email, password: "change-me", nama: "Gen", role_id: 1 } }),
  );
  ensure(registered.response.headers.get("Cache-Control") === "no-store", "registration not stored");
  const userId = registered.data?.data.id ?? 0;

  const signedIn = await expect(
    "/api/v1/auth/login",
    "post",
    200,
    api.login({ body: { email, password: "change-me" } }),
  );
  const token = signedIn.data?.data.access_token ?? "";
  ensure(signedIn.response.headers.get("Cache-Control") === "no-store", "token not stored");

  const users = await expect("/api/v1/users/", "get", 200, api.getAllUsers({ headers: bearer(token) }));
  ensure((users.data?.data ?? []).some((u) => u.id === userId), "users list");

  const property = await expect(
    "/api/v1/prop/",
    "post",
    200,
    api.createProperties({
      headers: bearer(token),
      body: { title: "Villa Gen", owner_id: userId, address: "Jl. Gen 1" },
    }),
  );
  const propertyId = property.data?.data.id ?? 0;
  const room = await expect(
    "/api/v1/rooms/",
    "post",
    200,
    api.createRoom({ headers: bearer(token), body: { property_id: propertyId, room_number: "201" } }),
  );
  const roomId = room.data?.data.id ?? 0;

  // A File carries its name; the same bytes as a bare Blob are sent as "blob" and refused.
  const named = await expect(
    "/api/v1/gambars/",
    "post",
    200,
    api.createGambar({
      headers: bearer(token),
      body: {
        property_id: propertyId,
        room_id: roomId,
        gambar: new File([picture], "room.png", { type: "image/png" }),
      },
    }),
  );
  ensure((named.data?.data.path ?? "").endsWith(".png"), "picture address");
  const refusedUpload = await expect(
    "/api/v1/gambars/",
    "post",
    400,
    api.createGambar({
      headers: bearer(token),
      body: { property_id: propertyId, room_id: roomId, gambar: new Blob([picture], { type: "image/png" }) },
    }),
  );
  ensure(message(refusedUpload).startsWith("file extension not allowed"), "refused upload");

  const order = await expect(
    "/api/v1/orders/",
    "post",
    200,
    api.createOrder({
      headers: bearer(token),
      body: {
        user_id: userId,
        property_id: propertyId,
        room_id: roomId,
        tenant_id: userId,
        hrg_value: 99.5,
        start_date: "2025-02-01 14:00:00",
        end_date: "2025-02-03 12:00:00",
        status: "booked",
      },
    }),
  );
  const orderId = order.data?.data.id ?? 0;
  const read = await expect(
    "/api/v1/orders/{id}",
    "get",
    200,
    api.getOrderById({ headers: bearer(token), path: { id: orderId } }),
  );
  ensure(read.data?.data.room.room_number === "201", "order room");
  const missing = await expect(
    "/api/v1/orders/{id}",
    "get",
    400,
    api.getOrderById({ headers: bearer(token), path: { id: orderId + 1000 } }),
  );
  ensure(message(missing) === "Data tidak ditemukan", "missing order");

  const wrong = await expect(
    "/api/v1/auth/login",
    "post",
    400,
    api.login({ body: { email, password: "wrong" } }),
  );
  ensure(message(wrong) === "password is incorrect", "wrong password");

  // A second sign-in ends the first login: its token can no longer be refreshed.
  const again = await expect("/api/v1/auth/login", "post", 200, api.login({ body: { email, password: "change-me" } }));
  await expect("/api/v1/auth/refresh_token", "get", 401, api.refreshToken({ headers: bearer(token) }));
  const second = again.data?.data.access_token ?? "";
  const refreshed = await expect(
    "/api/v1/auth/refresh_token",
    "get",
    200,
    api.refreshToken({ headers: bearer(second) }),
  );
  ensure(refreshed.response.headers.get("Cache-Control") === "no-store", "refreshed token not stored");

  // The account's budget is ten bad sign-ins (the right one above gave it back); the
  // eleventh is throttled.
  for (let i = 0; i < 10; ++i)
    await expect("/api/v1/auth/login", "post", 400, api.login({ body: { email, password: "wrong" } }));
  const throttled = await expect(
    "/api/v1/auth/login",
    "post",
    429,
    api.login({ body: { email, password: "wrong" } }),
  );
  ensure(Number(throttled.response.headers.get("Retry-After")) >= 1, "Retry-After");
  console.log("generated client: every answer matched the document");
}

main().catch((error: unknown) => {
  console.error(error instanceof Error ? error.message : error);
  process.exit(1);
});
