// fetch typed by the types generated from the served API document, with every answer checked
// at run time against the schema the document declares for it.
import { AnswerCheck, Document } from "./answer_check";
import type { paths } from "./schema";

export type Method = "get" | "post" | "put" | "delete";

type Operation<P extends keyof paths, M extends Method> = paths[P][M];

export type Answer<O, S extends number = 200> = O extends {
  responses: { [K in S]: { content: { "application/json": infer T } } };
}
  ? T
  : never;

export type JsonBody<O> = O extends {
  requestBody: { content: { "application/json": infer B } };
}
  ? B
  : never;

export interface Request<O> {
  id?: number;
  json?: JsonBody<O>;
  form?: FormData;
  token?: string;
}

export class Client {
  private readonly check: AnswerCheck;

  constructor(
    private readonly base: string,
    doc: Document,
  ) {
    this.check = new AnswerCheck(doc);
  }

  // Sends the request; the answer must have `status` and match its declared schema.
  async send<P extends keyof paths, M extends Method, S extends number = 200>(
    method: M,
    path: P,
    request: Request<Operation<P, M>>,
    status?: S,
  ): Promise<Answer<Operation<P, M>, S>> {
    const expected = status ?? 200;
    const headers: Record<string, string> = {};
    let body: string | FormData | undefined;
    if (request.json !== undefined) {
      headers["Content-Type"] = "application/json";
      body = JSON.stringify(request.json);
    } else if (request.form !== undefined) {
      body = request.form;
    }
    if (request.token !== undefined) headers["Authorization"] = `Bearer ${request.token}`;
    const address = String(path).replace("{id}", String(request.id ?? ""));
    const reply = await fetch(this.base + address, { method: method.toUpperCase(), headers, body });
    const text = await reply.text();
    const where = `${method.toUpperCase()} ${address}`;
    if (reply.status !== expected)
      throw new Error(`${where}: status ${reply.status}, expected ${expected}: ${text}`);
    const answer: unknown = JSON.parse(text);
    const fault = this.check.check(String(path), method, expected, answer, reply.headers);
    if (fault !== undefined) throw new Error(`${where}: ${fault}\n${text}`);
    return answer as Answer<Operation<P, M>, S>;
  }
}
