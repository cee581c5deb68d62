// fetch typed by the types generated from the served API document, with every answer checked
// at run time against the schema the document declares for it.
import Ajv2020, { ValidateFunction } from "ajv/dist/2020";
import addFormats from "ajv-formats";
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

interface Document {
  paths: Record<string, Record<string, { responses: Record<string, unknown> }>>;
  components: unknown;
}

export class Client {
  private readonly ajv: Ajv2020;
  private readonly validators = new Map<string, ValidateFunction>();

  constructor(
    private readonly base: string,
    private readonly doc: Document,
  ) {
    this.ajv = new Ajv2020({ strict: false, allErrors: true, validateSchema: false });
    addFormats(this.ajv);
    this.ajv.addSchema({ $id: "doc", components: doc.components });
  }

  // The schema the document declares for this answer, its references into the document's
  // components.
  private validator(path: string, method: string, status: number): ValidateFunction {
    const key = `${method} ${path} ${status}`;
    let validate = this.validators.get(key);
    if (!validate) {
      const responses = this.doc.paths[path]?.[method]?.responses ?? {};
      const declared = (responses[String(status)] ?? responses["default"]) as
        | { content?: { "application/json"?: { schema?: unknown } } }
        | undefined;
      const schema = declared?.content?.["application/json"]?.schema;
      if (schema === undefined) throw new Error(`${key}: no answer schema declared`);
      const text = JSON.stringify(schema).replaceAll('"#/components/', '"doc#/components/');
      validate = this.ajv.compile(JSON.parse(text) as object);
      this.validators.set(key, validate);
    }
    return validate;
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
    const validate = this.validator(String(path), method, expected);
    if (!validate(answer)) {
      throw new Error(
        `${where}: the answer does not match the document: ` +
          `${this.ajv.errorsText(validate.errors)}\n${text}`,
      );
    }
    return answer as Answer<Operation<P, M>, S>;
  }
}
